import { describe, expect, it } from 'vitest';
import { safeFileName } from '../../lib/fileNames';
import { dumpFileName, dumpSummary } from './databaseExport';

describe('database export texts', () => {
  it('names the file after the connection, with .gz when compressing', () => {
    expect(dumpFileName(safeFileName('shop: live-dump', 'database-dump'), false)).toBe('shop- live-dump.sql');
    expect(dumpFileName(safeFileName('', 'database-dump'), true)).toBe('database-dump.sql.gz');
  });

  it('summarizes tables and rows, or the schema alone', () => {
    expect(dumpSummary({ tables: 1, rows: 0 })).toBe('Exported 1 table (schema only)');
    expect(dumpSummary({ tables: 3, rows: 120 })).toBe('Exported 3 tables and 120 rows');
  });
});
