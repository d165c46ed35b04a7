// Column kinds, the filter operators and the client-side filter, sort and
// totals that both grids share.

import { DecimalSum, compareDecimal, decimalOf, type Decimal } from './decimal';
import { cellText } from './gridFormat';

export interface ColumnBrief {
  name: string;
  dataType: string;
}

export type TypeClass = 'numeric' | 'text' | 'unknown';

const kNumericType =
  /\b(?:(?:tiny|small|medium|big)?int(?:eger)?\d*|u?int\d+|(?:small|big)?serial\d*|dec|decimal|numeric|number|real|float\d*|double|money|smallmoney)\b/i;
const kTextType =
  /char|text|string|clob|uuid|uniqueidentifier|json|enum|name|date|time|interval|year|bytea|binary|blob|xml|inet|cidr|macaddr|bool|bit/i;

/** What a declared type says of its values. */
export function columnKind(dataType: string | null | undefined): TypeClass {
  if (!dataType) return 'unknown';
  if (kNumericType.test(dataType)) return 'numeric';
  if (kTextType.test(dataType)) return 'text';
  return 'unknown';
}

export type ValueKind = 'number' | 'bool' | 'date' | 'text';

const kNumericText = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const kDateText = /^\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}(:?\d{2})?)?)?$/;
const kSampleSize = 200;

function sampledKind(values: Iterable<unknown>): ValueKind {
  const sample: unknown[] = [];
  for (const value of values) {
    if (value === null || value === undefined) continue;
    sample.push(value);
    if (sample.length === kSampleSize) break;
  }
  if (sample.length === 0) return 'text';
  const all = (test: (value: unknown) => boolean) => sample.every(test);
  if (all((value) => typeof value === 'number' || (typeof value === 'string' && kNumericText.test(value.trim()))))
    return 'number';
  if (all((value) => typeof value === 'boolean')) return 'bool';
  if (all((value) => typeof value === 'string' && kDateText.test(value))) return 'date';
  return 'text';
}

/** The kind of a column from its declared type, else from its first 200 non-null values. */
export function gridColumnKind(dataType: string | null | undefined, values: Iterable<unknown>): ValueKind {
  const type = dataType ?? '';
  const typeClass = columnKind(type);
  if (typeClass === 'numeric') return 'number';
  if (/^(bool|boolean)$/i.test(type.trim())) return 'bool';
  if (/date|time/i.test(type) && !/interval/i.test(type)) return 'date';
  if (typeClass === 'text') return 'text';
  return sampledKind(values);
}

export type FilterArity = 'one' | 'two' | 'list' | 'none' | 'raw';

export interface FilterOperator {
  op: string;
  label: string;
  arity: FilterArity;
  title: string;
}

// prettier-ignore
export const kFilterOperators: readonly FilterOperator[] = [
  { op: 'contains', label: 'contains', arity: 'one', title: 'Text contains (LIKE %…%)' },
  { op: 'notContains', label: 'not contains', arity: 'one', title: 'Text does not contain (NULLs are kept)' },
  { op: 'startsWith', label: 'starts with', arity: 'one', title: 'Text starts with (LIKE …%)' },
  { op: 'endsWith', label: 'ends with', arity: 'one', title: 'Text ends with (LIKE %…)' },
  { op: 'equals', label: '=', arity: 'one', title: 'Equals' },
  { op: 'ne', label: '≠', arity: 'one', title: 'Not equal (NULLs are kept)' },
  { op: 'gt', label: '>', arity: 'one', title: 'Greater than' },
  { op: 'gte', label: '≥', arity: 'one', title: 'Greater than or equal' },
  { op: 'lt', label: '<', arity: 'one', title: 'Less than' },
  { op: 'lte', label: '≤', arity: 'one', title: 'Less than or equal' },
  { op: 'between', label: 'between', arity: 'two', title: 'Between two values (inclusive)' },
  { op: 'in', label: 'in', arity: 'list', title: 'One of a list: a, b, c' },
  { op: 'notIn', label: 'not in', arity: 'list', title: 'None of a list: a, b, c (NULLs are kept)' },
  { op: 'isNull', label: 'is null', arity: 'none', title: 'Is NULL' },
  { op: 'notNull', label: 'not null', arity: 'none', title: 'Is not NULL' },
];

export function filterArity(op: string): FilterArity {
  if (op === 'raw') return 'raw';
  return kFilterOperators.find((entry) => entry.op === op)?.arity ?? 'one';
}

/** The two bounds of a "two" filter: split at the first line break, else at the first comma. */
export function filterBounds(text: string): [string, string] {
  const at = text.includes('\n') ? text.indexOf('\n') : text.indexOf(',');
  if (at < 0) return [text, ''];
  return [text.slice(0, at), text.slice(at + 1)];
}

/** The items of a "list" filter: split at line breaks when there is one, else at commas. */
export function filterItems(text: string): string[] {
  return text
    .split(text.includes('\n') ? '\n' : ',')
    .map((item) => item.trim())
    .filter((item) => item !== '');
}

/** Whether a filter with this operator and text is in force. */
export function filterInForce(op: string, text: string): boolean {
  switch (filterArity(op)) {
    case 'none':
      return true;
    case 'two': {
      const [from, to] = filterBounds(text);
      return from.trim() !== '' && to.trim() !== '';
    }
    case 'list':
      return filterItems(text).length > 0;
    default:
      return text.trim() !== '';
  }
}

export interface ClientFilter {
  column: number;
  op: string;
  text: string;
}

function compareOrdered(cell: unknown, operand: string): number {
  const left = decimalOf(cell);
  const right = decimalOf(operand);
  if (left !== null && right !== null) return compareDecimal(left, right);
  const text = cellText(cell);
  return text < operand ? -1 : text > operand ? 1 : 0;
}

/** Whether one cell passes one filter (the filter assumed in force). */
export function cellPasses(cell: unknown, op: string, rawText: string): boolean {
  const isNull = cell === null || cell === undefined;
  const text = rawText.trim();
  const lower = cellText(cell).toLowerCase();
  const needle = text.toLowerCase();
  switch (op) {
    case 'isNull':
      return isNull;
    case 'notNull':
      return !isNull;
    case 'contains':
      return !isNull && lower.includes(needle);
    case 'notContains':
      return !lower.includes(needle);
    case 'startsWith':
      return !isNull && lower.startsWith(needle);
    case 'endsWith':
      return !isNull && lower.endsWith(needle);
    case 'equals':
      return !isNull && lower === needle;
    case 'ne':
      return lower !== needle;
    case 'in':
      return !isNull && filterItems(rawText.toLowerCase()).includes(lower);
    case 'notIn':
      return isNull || !filterItems(rawText.toLowerCase()).includes(lower);
    case 'gt':
    case 'gte':
    case 'lt':
    case 'lte': {
      if (isNull || text === '') return false;
      const order = compareOrdered(cell, text);
      return { gt: order > 0, gte: order >= 0, lt: order < 0, lte: order <= 0 }[op];
    }
    case 'between': {
      const [from, to] = filterBounds(rawText).map((bound) => bound.trim());
      if (isNull || !from || !to) return false;
      return compareOrdered(cell, from) >= 0 && compareOrdered(cell, to) <= 0;
    }
    default:
      return false;
  }
}

/** The indexes of the rows that pass every filter in force, in row order. */
export function filterRows(rows: readonly unknown[][], filters: readonly ClientFilter[]): number[] {
  const active = filters.filter((filter) => filterInForce(filter.op, filter.text));
  const kept: number[] = [];
  rows.forEach((row, index) => {
    if (active.every((filter) => cellPasses(row[filter.column], filter.op, filter.text))) kept.push(index);
  });
  return kept;
}

const kCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'variant' });

function dateKey(value: unknown): number | null {
  if (typeof value !== 'string') return null;
  const time = Date.parse(value);
  return Number.isNaN(time) ? null : time;
}

function boolKey(value: unknown): number {
  return value === true || value === 1 || value === 'true' ? 1 : 0;
}

/** What the order of a value rests on, parsed once per value rather than once per comparison. */
interface SortKey {
  text: string;
  decimal: Decimal | null;
  date: number | null;
  bool: number;
}

function sortKey(value: unknown, kind: ValueKind): SortKey {
  return {
    text: cellText(value),
    decimal: kind === 'number' ? decimalOf(value) : null,
    date: kind === 'date' ? dateKey(value) : null,
    bool: kind === 'bool' ? boolKey(value) : 0,
  };
}

function compareKeys(left: SortKey, right: SortKey, kind: ValueKind): number {
  if (kind === 'number') {
    const a = left.decimal;
    const b = right.decimal;
    if (a !== null && b !== null) {
      const order = compareDecimal(a, b);
      if (order !== 0) return order;
    } else if (a !== null || b !== null) {
      return a !== null ? -1 : 1;
    }
  } else if (kind === 'date') {
    const a = left.date;
    const b = right.date;
    if (a !== null && b !== null && a !== b) return a < b ? -1 : 1;
    if ((a === null) !== (b === null)) return a !== null ? -1 : 1;
  } else if (kind === 'bool') {
    return left.bool - right.bool;
  }
  return left.text === right.text ? 0 : kCollator.compare(left.text, right.text);
}

/** Ascending order of two non-null values of a column kind. */
export function compareValues(left: unknown, right: unknown, kind: ValueKind): number {
  return compareKeys(sortKey(left, kind), sortKey(right, kind), kind);
}

/** A stable sort of row indexes by one column; NULLs last in both directions. */
export function sortRows(
  rows: readonly unknown[][],
  indexes: readonly number[],
  column: number,
  kind: ValueKind,
  direction: 'asc' | 'desc',
): number[] {
  const sign = direction === 'asc' ? 1 : -1;
  const keys = new Map<number, SortKey | null>();
  for (const index of indexes) {
    const value = rows[index]?.[column];
    keys.set(index, value === null || value === undefined ? null : sortKey(value, kind));
  }
  return [...indexes].sort((leftIndex, rightIndex) => {
    const left = keys.get(leftIndex) ?? null;
    const right = keys.get(rightIndex) ?? null;
    if (left === null || right === null)
      return (left === null) === (right === null) ? leftIndex - rightIndex : left === null ? 1 : -1;
    return sign * compareKeys(left, right, kind) || leftIndex - rightIndex;
  });
}

export interface ColumnStats {
  count: number;
  nulls: number;
  distinct: number;
  sum: string | null;
  avg: string | null;
  min: unknown;
  max: unknown;
}

/** Totals of one column's values; sum and average only for number columns, exact. */
export function columnStats(values: readonly unknown[], kind: ValueKind): ColumnStats {
  let nulls = 0;
  const texts = new Set<string>();
  const sum = new DecimalSum();
  let min: { value: unknown; key: SortKey } | null = null;
  let max: { value: unknown; key: SortKey } | null = null;
  for (const value of values) {
    if (value === null || value === undefined) {
      nulls += 1;
      continue;
    }
    const key = sortKey(value, kind);
    texts.add(key.text);
    if (key.decimal !== null) sum.add(key.decimal);
    if (min === null || compareKeys(key, min.key, kind) < 0) min = { value, key };
    if (max === null || compareKeys(key, max.key, kind) > 0) max = { value, key };
  }
  const hasSum = kind === 'number' && sum.count > 0;
  return {
    count: values.length - nulls,
    nulls,
    distinct: texts.size,
    sum: hasSum ? sum.text() : null,
    avg: hasSum ? sum.mean(10) : null,
    min: min?.value ?? null,
    max: max?.value ?? null,
  };
}
