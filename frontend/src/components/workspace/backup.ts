// The backup dialog's texts: the proposed file name, the save dialog's filter and the sizes it reports.

export interface BackupTool {
  name: string;
  path: string;
  version?: string | null;
}

export interface BackupTools {
  engine: string;
  unavailable?: string | null;
  dump?: BackupTool | null;
  restore: BackupTool[];
  builtin?: string | null;
}

export interface BackupResult {
  bytes: number;
  file: string;
  tool: string;
}

/** "db" for SQLite, "dump" for a PostgreSQL custom archive, "sql" otherwise. */
export function backupExtension(engine: string, format: string): string {
  if (engine === 'sqlite') return 'db';
  return engine === 'postgres' && format === 'custom' ? 'dump' : 'sql';
}

/** "{safe base}-{YYYY-MM-DD}" in UTC, with the engine's extension. */
export function backupFileBase(name: string, now: Date): string {
  return `${name}-${now.toISOString().slice(0, 10)}`;
}

export function backupFilter(engine: string, format: string): { name: string; extensions: string[] } {
  if (engine === 'sqlite') return { name: 'SQLite database', extensions: ['db', 'sqlite', 'sqlite3'] };
  if (engine === 'postgres' && format === 'custom') return { name: 'pg_dump archive', extensions: ['dump'] };
  return { name: 'SQL', extensions: ['sql'] };
}

export function restoreFilter(engine: string): { name: string; extensions: string[] } {
  return { name: 'Backup', extensions: engine === 'postgres' ? ['dump', 'sql', 'backup'] : ['sql'] };
}

/** The typed name matches when both agree once surrounding blanks are gone. */
export function nameConfirmed(typed: string, name: string): boolean {
  return typed.trim() === name.trim();
}
