import { describe, expect, it } from 'vitest';
import { DecimalSum, compareDecimal, decimalOf, decimalText, parseDecimal, roundDecimalText } from './decimal';

describe('parseDecimal', () => {
  it.each([
    ['12.50', '12.5'],
    ['  -0007.000 ', '-7'],
    ['-0.000', '0'],
    ['+.5', '0.5'],
    ['5.', '5'],
    ['1.5e3', '1500'],
    ['12e-4', '0.0012'],
    ['18446744073709551615', '18446744073709551615'],
    ['-9223372036854775808', '-9223372036854775808'],
    ['123456789012345678901234567890.123456789', '123456789012345678901234567890.123456789'],
    ['1e400', `1${'0'.repeat(400)}`],
  ])('%j is %s', (text, canonical) => {
    const parsed = parseDecimal(text);
    expect(parsed).not.toBeNull();
    expect(decimalText(parsed!)).toBe(canonical);
  });

  it.each(['', '.', '-', 'abc', '1.2.3', '1e401', '1e', '0x10', '1,5', 'NaN'])('%j is no decimal', (text) => {
    expect(parseDecimal(text)).toBeNull();
  });
});

describe('decimalOf', () => {
  it.each<[unknown, string | null]>([
    [0.1, '0.1'],
    [1e21, '1000000000000000000000'],
    [-2e22, '-20000000000000000000000'],
    [1e-7, '0.0000001'],
    [9007199254740993n, '9007199254740993'],
    ['9007199254740993', '9007199254740993'],
    [Infinity, null],
    [NaN, null],
    ['   ', null],
    [true, null],
    [null, null],
    [{ a: 1 }, null],
  ])('%s gives %j', (value, expected) => {
    const parsed = decimalOf(value);
    expect(parsed === null ? null : decimalText(parsed)).toBe(expected);
  });
});

describe('compareDecimal', () => {
  it.each([
    ['9007199254740993', '9007199254740992', 1],
    ['18446744073709551615', '18446744073709551614', 1],
    ['0.10', '0.1', 0],
    ['-1.5', '-1.25', -1],
    ['10', '9.99999999999999999999', 1],
  ])('%s against %s is %i', (left, right, order) => {
    expect(compareDecimal(parseDecimal(left)!, parseDecimal(right)!)).toBe(order);
  });
});

describe('roundDecimalText', () => {
  it.each([
    ['1.2345', 2, '1.23'],
    ['1.235', 2, '1.24'],
    ['-1.235', 2, '-1.24'],
    ['-0.001', 2, '0.00'],
    ['9.999', 2, '10.00'],
    ['1.5', 4, '1.5'],
    ['2.5', 0, '3'],
  ])('%s to %i decimals is %s', (text, decimals, rounded) => {
    expect(roundDecimalText(text, decimals)).toBe(rounded);
  });
});

describe('DecimalSum', () => {
  function summed(values: unknown[]): DecimalSum {
    const sum = new DecimalSum();
    for (const value of values) sum.add(decimalOf(value)!);
    return sum;
  }

  it.each<[unknown[], string, string]>([
    [[0.1, 0.2], '0.3', '0.15'],
    [[1, 2], '3', '1.5'],
    [[1, 1, 2], '4', '1.3333333333'],
    [['9007199254740993', '1'], '9007199254740994', '4503599627370497'],
    [['18446744073709551615', '18446744073709551615'], '36893488147419103230', '18446744073709551615'],
    [['0.005', '-1.1'], '-1.095', '-0.5475'],
    [['2', '-2'], '0', '0'],
    [['1', '2', '2'], '5', '1.6666666667'],
  ])('%j sums to %s with mean %s', (values, sum, mean) => {
    const total = summed(values);
    expect(total.text()).toBe(sum);
    expect(total.mean(10)).toBe(mean);
  });

  it('has no mean without values', () => {
    expect(new DecimalSum().mean(10)).toBeNull();
  });
});
