// The database export dialog's texts: the default file name and the summary of a finished dump.

export interface DumpResult {
  tables: number;
  rows: number;
  order: string[];
  cycles: string[];
  warnings: string[];
}

/** The safe base name with ".sql", and ".gz" after it when compressing. */
export function dumpFileName(safeBase: string, gzip: boolean): string {
  return `${safeBase}.sql${gzip ? '.gz' : ''}`;
}

/** "Exported 3 tables and 120 rows", or "… (schema only)" when no row was written. */
export function dumpSummary(result: Pick<DumpResult, 'tables' | 'rows'>): string {
  const tables = `Exported ${result.tables} ${result.tables === 1 ? 'table' : 'tables'}`;
  return result.rows > 0 ? `${tables} and ${result.rows} rows` : `${tables} (schema only)`;
}
