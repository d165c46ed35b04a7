import { describe, expect, it } from 'vitest';
import { exportExtras, exportRoute, type ExportPick } from './exportRoute';

describe('exportRoute', () => {
  const csv: ExportPick = { format: 'csv', csv: null };
  it.each<[string, ExportPick, boolean, boolean, string]>([
    ['a complete result as CSV is written by the page', csv, false, true, 'client'],
    ['the same CSV gzipped is streamed', { ...csv, gzip: true }, false, true, 'stream'],
    ['JSON and XLSX are written by the page', { format: 'xlsx', csv: null }, false, true, 'client'],
    ['Parquet is streamed', { format: 'parquet', csv: null }, false, true, 'stream'],
    ['SQL with a dialect is streamed', { format: 'sql', csv: null, sqlDialect: 'mysql' }, false, true, 'stream'],
    ['a truncated result goes to the server export', csv, true, true, 'server'],
    ['without a back-end export the page writes', { ...csv, gzip: true }, false, false, 'client'],
  ])('%s', (_name, pick, server, stream, route) => {
    expect(exportRoute(pick, server, stream)).toBe(route);
  });

  it.each<[ExportPick, unknown]>([
    [{ format: 'csv', csv: null }, null],
    [{ format: 'csv', csv: null, gzip: true }, { gzip: true }],
    [
      { format: 'sql', csv: null, gzip: true, sqlDialect: 'mssql' },
      { gzip: true, sqlDialect: 'mssql' },
    ],
  ])('extras of %j', (pick, extra) => {
    expect(exportExtras(pick)).toEqual(extra);
  });
});
