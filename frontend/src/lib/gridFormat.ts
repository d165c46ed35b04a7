// How the grids write a cell: its text, whether it holds JSON, and the grid
// number format of numeric columns.

import { decimalOf, decimalText, roundDecimalText } from './decimal';
import { parseJsonKeepingDigits } from './jsonText';

/** The text of a cell value: empty for null, JSON for objects and arrays. */
export function cellText(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

/** The parsed JSON of an object, an array, or a text wrapped in matching braces or brackets; undefined otherwise. */
export function jsonOf(value: unknown): unknown {
  if (value !== null && typeof value === 'object') return value;
  if (typeof value !== 'string') return undefined;
  const text = value.trim();
  const wrapped = (text.startsWith('{') && text.endsWith('}')) || (text.startsWith('[') && text.endsWith(']'));
  if (!wrapped) return undefined;
  // Numbers a double would round stay as written (JsonDigits).
  return parseJsonKeepingDigits(text);
}

export interface NumberSeparators {
  group: string;
  decimal: string;
}

/** The locale's separators, read from its formatting of 12345.6. */
export function localeSeparators(locale?: string): NumberSeparators {
  const text = (12345.6).toLocaleString(locale);
  const match = /^12(\D*)345(\D*)6$/.exec(text);
  return { group: match?.[1] || ',', decimal: match?.[2] || '.' };
}

let pageSeparators: NumberSeparators | null = null;
function separators(): NumberSeparators {
  pageSeparators ??= localeSeparators();
  return pageSeparators;
}

const kPlainDecimal = /^[+-]?\d+(\.\d+)?$/;

/**
 * A numeric cell as the grid shows it: grouped digits when `grouped`, rounded
 * to `decimals` when set; anything that is not a decimal comes back as its text.
 */
export function formatGridNumber(
  value: unknown,
  grouped: boolean,
  decimals: number | null,
  marks: NumberSeparators = separators(),
): string {
  const text = cellText(value);
  if (!grouped && decimals === null) return text;
  const parsed = decimalOf(value);
  if (parsed === null) return text;
  let digits = typeof value === 'string' && kPlainDecimal.test(value) ? value.replace(/^\+/, '') : decimalText(parsed);
  if (decimals !== null) digits = roundDecimalText(digits, decimals);
  const negative = digits.startsWith('-');
  const [wholeText = '', fractionText = ''] = digits.replace(/^-/, '').split('.');
  const whole = wholeText.replace(/^0+/, '') || '0';
  const fraction = decimals === null ? fractionText : fractionText.padEnd(decimals, '0');
  const groupedWhole = grouped ? whole.replace(/\B(?=(\d{3})+(?!\d))/g, marks.group) : whole;
  const sign = negative && /[1-9]/.test(whole + fraction) ? '-' : '';
  return `${sign}${groupedWhole}${fraction.length > 0 ? marks.decimal + fraction : ''}`;
}
