import { describe, expect, it } from 'vitest';
import { fileNameOf, productionQuestion, quickImportFilter, quickImportSummary } from './quickImport';

describe('quickImportSummary', () => {
  it.each([
    ['csv', { inserted: 12345 }, 'Imported 12,345 row(s) into orders'],
    ['json', { inserted: 1 }, 'Imported 1 row(s) into orders'],
    ['json', {}, 'Imported 0 row(s) into orders'],
    ['sql', { statements: 1200, transactional: true }, '1,200 statement(s) executed in one transaction'],
    ['sql', { statements: 3, transactional: false }, '3 statement(s) executed'],
    // An older reply counts its statements as inserted.
    ['sql', { inserted: 4 }, '4 statement(s) executed'],
    [
      'sql',
      { statements: 2, transactional: false, note: 'VACUUM can’t run inside a transaction' },
      '2 statement(s) executed. VACUUM can’t run inside a transaction',
    ],
    ['sql', { statements: 5, transactional: true, note: '' }, '5 statement(s) executed in one transaction'],
  ] as const)('%s %j reads %s', (format, reply, text) => {
    expect(quickImportSummary(format, reply, 'orders')).toBe(text);
  });
});

describe('productionQuestion', () => {
  it('asks to run a SQL file and to import a data file, with the connection name to type', () => {
    expect(productionQuestion('sql', 'orders', 'Live')).toEqual({
      title: 'Run SQL file on PRODUCTION',
      message:
        'This runs every statement in the file against the PRODUCTION database “Live” — schema changes and data ' +
        'changes included.',
      expected: 'Live',
      confirmLabel: 'Run file',
    });
    expect(productionQuestion('json', 'orders', 'Live')).toEqual({
      title: 'Import into orders on PRODUCTION',
      message: 'This inserts every row of the file into “orders” on the PRODUCTION database “Live”.',
      expected: 'Live',
      confirmLabel: 'Import',
    });
  });
});

describe('quick import files', () => {
  it.each([
    ['csv', 'CSV'],
    ['json', 'JSON'],
    ['sql', 'SQL'],
  ] as const)('offers only .%s files', (format, name) => {
    expect(quickImportFilter(format)).toEqual({ name, extensions: [format] });
  });

  it.each([
    ['/home/me/data.csv', 'data.csv'],
    ['C:\\Users\\me\\rows.json', 'rows.json'],
    ['plain.sql', 'plain.sql'],
  ])('names %s after its file %s', (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });
});
