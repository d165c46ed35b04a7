import { describe, expect, it } from 'vitest';
import { cellKind, editorValue, valueFromText, type CellKind } from './cellEdit';

describe('cellKind', () => {
  it.each<[string, unknown, CellKind]>([
    ['jsonb', 'plain', 'json'],
    ['boolean', 0, 'boolean'],
    ['text', true, 'boolean'],
    ['tinyint(1)', 1, 'text'],
    ['date', '2024-01-31', 'date'],
    ['date', 'infinity', 'text'],
    ['timestamp(3) without time zone', '2024-01-31 10:11:12.123', 'datetime'],
    ['datetime2', null, 'datetime'],
    ['timestamp with time zone', '2024-01-31 10:11:12+00', 'text'],
    ['time', '10:11', 'time'],
    ['text', '[1,2]', 'json'],
    ['text', '[1,2', 'text'],
    ['text', 'x'.repeat(121), 'longText'],
    ['text', 'two\nlines', 'longText'],
  ])('%s holding %j is %s', (type, value, kind) => {
    expect(cellKind(type, value)).toBe(kind);
  });

  it('is enum when the column has enum values or is a set', () => {
    expect(cellKind('jsonb', null, { values: ['a'], multi: false })).toBe('enum');
    expect(cellKind('set', null, { values: [], multi: true })).toBe('enum');
  });
});

describe('valueFromText', () => {
  it.each<[CellKind, string, unknown, string, unknown]>([
    ['text', '9007199254740993', 1, 'bigint', '9007199254740993'],
    ['text', '42', 1, 'bigint', 42],
    ['text', '1.25', 1, 'numeric', 1.25],
    ['text', ' 7 ', 1, 'int', 7],
    ['text', '12abc', 1, 'int', '12abc'],
    ['text', 'NULL', null, 'text', null],
    ['text', 'NULL', 'x', 'text', 'NULL'],
    ['text', 'true', false, 'text', true],
    ['text', '{"a":1}', { a: 1 }, 'text', { a: 1 }],
    ['text', '5', '5', 'text', '5'],
    ['boolean', 'true', 0, 'boolean', 1],
    ['boolean', 'false', true, 'boolean', false],
    ['json', '{ "a" : 1 }', { a: 1 }, 'jsonb', { a: 1 }],
    ['json', '{\n  "a": 1\n}', '{"a":1}', 'json', '{"a":1}'],
    ['json', '{ "a": 2 }', { a: 1 }, 'jsonb', '{"a":2}'],
    ['json', '[ 1 ]', '[1,2]', 'text', '[ 1 ]'],
    // Digits a double can't hold: unchanged text keeps the value, an edit keeps every digit.
    [
      'json',
      '{\n  "id": 12345678901234567890\n}',
      '{"id": 12345678901234567890}',
      'jsonb',
      '{"id": 12345678901234567890}',
    ],
    ['json', '{"id": 12345678901234567891}', '{"id": 12345678901234567890}', 'jsonb', '{"id":12345678901234567891}'],
    ['json', '[0.30000000000000000001]', '[0.3]', 'json', '[0.30000000000000000001]'],
    ['datetime', '2024-01-31T10:11', '2024-01-31 10:11:00.000', 'timestamp', '2024-01-31 10:11:00.000'],
    ['datetime', '2024-01-31T10:12', '2024-01-31 10:11:00', 'timestamp', '2024-01-31 10:12'],
    ['time', '10:11:00', '10:11', 'time', '10:11'],
  ])('%s %j over %j (%s) is %j', (kind, text, old, type, value) => {
    expect(valueFromText(kind, text, old, type)).toEqual({ ok: true, value });
  });

  it('refuses JSON that does not parse', () => {
    expect(valueFromText('json', '{"a":', {}, 'jsonb')).toMatchObject({ ok: false });
  });
});

describe('editorValue', () => {
  it.each<[CellKind, unknown, string]>([
    ['json', { a: 1 }, '{\n  "a": 1\n}'],
    ['json', '[1]', '[\n  1\n]'],
    ['json', '{oops', '{oops'],
    ['json', '{"id": 12345678901234567890}', '{\n  "id": 12345678901234567890\n}'],
    ['datetime', '2024-01-31 10:11:12', '2024-01-31T10:11:12'],
    ['text', null, ''],
    ['text', 12.5, '12.5'],
  ])('%s of %j starts as %j', (kind, value, text) => {
    expect(editorValue(kind, value)).toBe(text);
  });
});
