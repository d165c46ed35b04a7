import { describe, expect, it } from 'vitest';
import { cellText, formatGridNumber, jsonOf, localeSeparators } from './gridFormat';

const english = { group: ',', decimal: '.' };
const german = { group: '.', decimal: ',' };

describe('formatGridNumber', () => {
  it.each<[unknown, boolean, number | null, string]>([
    [1234567.891, true, null, '1,234,567.891'],
    [1234567.891, true, 2, '1,234,567.89'],
    [-0.001, false, 2, '0.00'],
    ['-0.001', true, 2, '0.00'],
    ['0012.500', false, null, '0012.500'],
    ['0012.500', true, null, '12.500'],
    ['+12.5', false, 3, '12.500'],
    ['18446744073709551615', true, null, '18,446,744,073,709,551,615'],
    ['9223372036854775807', false, 0, '9223372036854775807'],
    ['123456789012345678901234.987654321', true, 4, '123,456,789,012,345,678,901,234.9877'],
    ['1.5e3', true, null, '1,500'],
    [1e21, true, null, '1,000,000,000,000,000,000,000'],
    [-1234.5, true, 0, '-1,235'],
    ['abc', true, 2, 'abc'],
    [null, true, 2, ''],
    [{ a: 1 }, true, null, '{"a":1}'],
  ])('%j grouped=%s decimals=%j is %s', (value, grouped, decimals, shown) => {
    expect(formatGridNumber(value, grouped, decimals, english)).toBe(shown);
  });

  it('uses the given separators', () => {
    expect(formatGridNumber('1234567.5', true, 2, german)).toBe('1.234.567,50');
  });
});

describe('localeSeparators', () => {
  it.each([
    ['en-US', english],
    ['de-DE', german],
  ])('%s', (locale, expected) => {
    expect(localeSeparators(locale)).toEqual(expected);
  });
});

describe('cell text and JSON', () => {
  it.each<[unknown, string, boolean]>([
    [null, '', false],
    ['', '', false],
    [[1, 2], '[1,2]', true],
    ['[1,2]', '[1,2]', true],
    ['[1,2', '[1,2', false],
    ['{"a":1}', '{"a":1}', true],
    ['{not json}', '{not json}', false],
    [true, 'true', false],
    [12.5, '12.5', false],
  ])('%j shows %j (JSON %s)', (value, text, isJson) => {
    expect(cellText(value)).toBe(text);
    expect(jsonOf(value) !== undefined).toBe(isJson);
  });
});
