import { describe, expect, it } from 'vitest';
import { exportFilter, isGzipped, offeredFormats, safeFileName, suggestedExportName } from './fileNames';

describe('safeFileName', () => {
  it.each([
    ['orders', 'orders'],
    ['a/b\\c:d*e?f"g<h>i|j', 'a-b-c-d-e-f-g-h-i-j'],
    ['tab\there', 'tab-here'],
    ['  report ...  ', 'report'],
    ['. . .', 'fallback'],
    ['', 'fallback'],
    ['/', '-'],
    ['con', 'con_'],
    ['con.txt', 'con_.txt'],
    ['LPT1', 'LPT1_'],
    ['com²', 'com²_'],
    ['Console', 'Console'],
    ['connect', 'connect'],
  ])('%j becomes %j', (name, safe) => {
    expect(safeFileName(name, 'fallback')).toBe(safe);
  });

  it('cuts to 80 characters, not bytes, before dropping trailing points and spaces', () => {
    expect(safeFileName('é'.repeat(100), 'x')).toBe('é'.repeat(80));
    expect(safeFileName(`${'a'.repeat(78)}. b`, 'x')).toBe('a'.repeat(78));
  });
});

describe('export names and formats', () => {
  it.each([
    ['con', 'csv', false, 'con_.csv'],
    ['daily', 'json', true, 'daily.json.gz'],
    ['', 'xlsx', false, 'export.xlsx'],
  ] as const)('%s as %s (gzip %s) suggests %s', (name, format, gzipped, expected) => {
    expect(suggestedExportName(name, format, gzipped)).toBe(expected);
  });

  it('gzips only server-side formats that allow it', () => {
    expect(isGzipped('json', true, true)).toBe(true);
    expect(isGzipped('xlsx', true, true)).toBe(false);
    expect(isGzipped('json', false, true)).toBe(false);
    expect(exportFilter('json', true)).toEqual({ name: 'JSON (gzip)', extensions: ['gz'] });
    expect(exportFilter('xlsx')).toEqual({ name: 'Excel workbook', extensions: ['xlsx'] });
  });

  it('offers a page-side menu only CSV, CSV for Excel, Excel and JSON', () => {
    expect(offeredFormats(false).map((format) => format.key)).toEqual(['csv', 'csv-excel', 'xlsx', 'json']);
    expect(offeredFormats(true, ['parquet'])).toHaveLength(7);
  });
});
