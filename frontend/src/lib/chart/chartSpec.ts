// The pure half of the chart module: the result's rows as chart data, sizing,
// the page theme as a Vega-Lite config, the fields a chart definition names, and the picker
// (chart type, X, Y, aggregate, colour, sort) to and from a chart definition.

import { columnKind, gridColumnKind, type ColumnBrief } from '../gridColumns';

export { columnKind };

export type Spec = Record<string, unknown>;
export type Mark = 'bar' | 'line' | 'area' | 'point' | 'arc';
export type Aggregate = 'none' | 'sum' | 'mean' | 'count' | 'min' | 'max';
export type SortChoice = 'none' | 'x' | '-x' | 'y' | '-y';
export type FieldType = 'quantitative' | 'temporal' | 'nominal';

export interface PickerState {
  mark: Mark;
  x: string | null;
  y: string | null;
  color: string | null;
  aggregate: Aggregate;
  sort: SortChoice;
}

// prettier-ignore
export const kMarks: readonly { value: Mark; label: string }[] = [
  { value: 'bar', label: 'Bar' }, { value: 'line', label: 'Line' }, { value: 'area', label: 'Area' },
  { value: 'point', label: 'Scatter' }, { value: 'arc', label: 'Pie' },
];
// prettier-ignore
export const kAggregates: readonly { value: Aggregate; label: string }[] = [
  { value: 'none', label: 'None' }, { value: 'sum', label: 'Sum' }, { value: 'mean', label: 'Average' },
  { value: 'count', label: 'Count' }, { value: 'min', label: 'Min' }, { value: 'max', label: 'Max' },
];
// prettier-ignore
export const kSorts: readonly { value: SortChoice; label: string }[] = [
  { value: 'none', label: 'None' }, { value: 'x', label: 'X ascending' }, { value: '-x', label: 'X descending' },
  { value: 'y', label: 'Y ascending' }, { value: '-y', label: 'Y descending' },
];

type Row = readonly unknown[];

function isObject(value: unknown): value is Spec {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// ---- Chart data ----

const kNumberText = /^-?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;
const kYearLike = /^(19|20)\d\d((0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])?)?$/;

function numericColumn(type: string, values: Iterable<unknown>): boolean {
  const typeClass = columnKind(type);
  if (typeClass === 'text') return false;
  let seen = 0;
  let yearLike = 0;
  for (const value of values) {
    if (value === null || value === undefined || value === '') continue;
    if (typeof value === 'number') {
      seen += 1;
      continue;
    }
    if (typeof value !== 'string') return false;
    const text = value.trim();
    if (text === '') continue;
    if (!kNumberText.test(text)) return false;
    // A leading zero (007) reads as a code rather than a number when the type does not say.
    if (typeClass === 'unknown' && /^-?0\d/.test(text)) return false;
    seen += 1;
    if (kYearLike.test(text)) yearLike += 1;
  }
  if (seen === 0) return false;
  return !(typeClass === 'unknown' && yearLike === seen);
}

/** The rows as chart data: objects of column name → value, numeric texts of numeric columns made numbers. */
export function toValues(columns: readonly { name: string; type: string }[], rows: readonly Row[]): Spec[] {
  const numeric = columns.map((column, index) => numericColumn(column.type, columnValues(rows, index)));
  return rows.map((row) => {
    const object: Spec = {};
    columns.forEach((column, index) => {
      const value = row[index] ?? null;
      object[column.name] = numeric[index] && typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
    });
    return object;
  });
}

function* columnValues(rows: readonly Row[], index: number): Generator<unknown> {
  for (const row of rows) yield row[index];
}

/** Each column's chart field type from its kind in the grid. */
export function fieldTypes(columns: readonly ColumnBrief[], rows: readonly Row[]): FieldType[] {
  return columns.map((column, index) => {
    const kind = gridColumnKind(column.dataType, columnValues(rows, index));
    return kind === 'number' ? 'quantitative' : kind === 'date' ? 'temporal' : 'nominal';
  });
}

// ---- Sizing and theme ----

const kCompound = ['facet', 'repeat', 'concat', 'hconcat', 'vconcat'];

function isCompound(spec: Spec): boolean {
  if (kCompound.some((key) => key in spec)) return true;
  const encoding = spec.encoding;
  return isObject(encoding) && ('row' in encoding || 'column' in encoding);
}

/**
 * A copy that fills the container's width and, axes and labels included, `height`; a height the
 * chart definition sets itself is the plot's. Compound definitions keep their own sizes.
 */
export function sizeSpec(spec: Spec, height: number): Spec {
  const sized: Spec = { ...spec };
  delete sized.autosize;
  if (isCompound(sized)) return sized;
  const ownHeight = sized.height !== undefined;
  sized.width ??= 'container';
  sized.height ??= height;
  // Rotated labels can be taller than any fixed allowance: only 'fit' counts them in the height.
  sized.autosize = { type: ownHeight ? 'fit-x' : 'fit', contains: 'padding' };
  return sized;
}

const kPalette = [
  '#4c8bf5',
  '#f2994a',
  '#3ecf8e',
  '#e5484d',
  '#a78bfa',
  '#e8c547',
  '#2dd4bf',
  '#f472b6',
  '#94a3b8',
  '#c08457',
];

/** A colour token as `from` sees it (the page's root by default): an element may carry another theme's tokens. */
export function styleVariable(name: string, fallback: string, from?: Element): string {
  if (typeof document === 'undefined') return fallback;
  const value = getComputedStyle(from ?? document.documentElement)
    .getPropertyValue(name)
    .trim();
  return value || fallback;
}

/** The Vega-Lite config matching the theme the chart is drawn in. */
export function themeConfig(from?: Element): Spec {
  const fg = styleVariable('--fg', '#e6e8ee', from);
  const fg2 = styleVariable('--fg2', '#a9b0c0', from);
  const fg3 = styleVariable('--fg3', '#6f778a', from);
  const line = styleVariable('--line', '#262b36', from);
  const bg2 = styleVariable('--bg2', '#161a22', from);
  const font = styleVariable('--font', 'system-ui, sans-serif', from);
  return {
    background: null,
    font,
    view: { stroke: null },
    title: { color: fg, fontSize: 13, fontWeight: 600, anchor: 'start', subtitleColor: fg3, font },
    axis: {
      labelColor: fg2,
      titleColor: fg2,
      domainColor: line,
      tickColor: line,
      gridColor: line,
      labelFontSize: 11,
      titleFontSize: 11.5,
      titleFontWeight: 500,
      labelFont: font,
      titleFont: font,
    },
    legend: {
      labelColor: fg2,
      titleColor: fg2,
      labelFontSize: 11,
      titleFontSize: 11.5,
      labelFont: font,
      titleFont: font,
    },
    header: { labelColor: fg2, titleColor: fg2, labelFont: font, titleFont: font },
    range: { category: kPalette },
    mark: { color: kPalette[0] },
    arc: { stroke: bg2 },
    point: { filled: true },
  };
}

// ---- Fields a chart definition names ----

// prettier-ignore
const kFieldChannels = [
  'x', 'y', 'x2', 'y2', 'xOffset', 'yOffset', 'theta', 'theta2', 'radius', 'radius2', 'color', 'fill', 'stroke',
  'opacity', 'fillOpacity', 'strokeOpacity', 'strokeWidth', 'strokeDash', 'size', 'angle', 'shape', 'text',
  'tooltip', 'detail', 'key', 'order', 'href', 'url', 'description', 'latitude', 'longitude', 'row', 'column', 'facet',
];

function channelFields(definition: unknown, into: string[]): void {
  if (Array.isArray(definition)) {
    for (const item of definition) channelFields(item, into);
    return;
  }
  if (!isObject(definition)) return;
  if (typeof definition.field === 'string') into.push(definition.field.replace(/\\(.)/g, '$1'));
  channelFields(definition.condition, into);
}

function asNames(value: unknown): string[] {
  if (typeof value === 'string') return [value];
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

interface Walk {
  used: string[];
  made: Set<string>;
  opaque: boolean;
}

const kOpaqueTransforms = ['pivot', 'lookup', 'flatten', 'extent'];

function walkTransforms(transforms: unknown, walk: Walk): void {
  if (!Array.isArray(transforms)) return;
  for (const transform of transforms) {
    if (!isObject(transform)) continue;
    if (kOpaqueTransforms.some((key) => key in transform)) walk.opaque = true;
    for (const name of asNames(transform.as)) walk.made.add(name);
    for (const key of ['aggregate', 'window', 'joinaggregate']) {
      const items = transform[key];
      if (Array.isArray(items))
        for (const item of items) if (isObject(item)) asNames(item.as).forEach((n) => walk.made.add(n));
    }
    if ('fold' in transform && transform.as === undefined) ['key', 'value'].forEach((n) => walk.made.add(n));
    if ('density' in transform && transform.as === undefined) ['value', 'density'].forEach((n) => walk.made.add(n));
    if ('quantile' in transform && transform.as === undefined) ['prob', 'value'].forEach((n) => walk.made.add(n));
    if ('bin' in transform && typeof transform.as === 'string') walk.made.add(`${transform.as}_end`);
  }
}

function walkSpec(spec: unknown, walk: Walk): void {
  if (!isObject(spec)) return;
  if ('repeat' in spec) walk.opaque = true;
  walkTransforms(spec.transform, walk);
  const encoding = spec.encoding;
  if (isObject(encoding)) for (const channel of kFieldChannels) channelFields(encoding[channel], walk.used);
  if (isObject(spec.facet)) {
    const facet = spec.facet;
    if (typeof facet.field === 'string') channelFields(facet, walk.used);
    else for (const channel of ['row', 'column']) channelFields(facet[channel], walk.used);
  }
  for (const key of ['layer', 'concat', 'hconcat', 'vconcat'])
    if (Array.isArray(spec[key])) for (const member of spec[key] as unknown[]) walkSpec(member, walk);
  walkSpec(spec.spec, walk);
}

/** The fields the chart's encodings use that are neither columns nor made by its transforms. */
export function unknownFields(spec: Spec, columnNames: readonly string[]): string[] {
  const walk: Walk = { used: [], made: new Set(columnNames), opaque: false };
  walkSpec(spec, walk);
  if (walk.opaque) return [];
  const unknown = walk.used.filter((field) => !walk.made.has(field) && !walk.made.has(field.split('.')[0]!));
  return [...new Set(unknown)];
}

/** The message for unknown fields, or null when every field is known. */
export function unknownFieldsMessage(spec: Spec, columnNames: readonly string[]): string | null {
  const unknown = unknownFields(spec, columnNames);
  if (unknown.length === 0) return null;
  const list = (names: readonly string[]) => names.map((name) => JSON.stringify(name)).join(', ');
  const word = unknown.length > 1 ? 'fields' : 'field';
  return `Unknown ${word} ${list(unknown)}. The query's columns are: ${list(columnNames)}.`;
}

// ---- The picker ----

/** The first chart of a result, from its field types; null when nothing can be charted. */
export function autoPick(columns: readonly ColumnBrief[], rows: readonly Row[]): PickerState | null {
  const types = fieldTypes(columns, rows);
  const first = (type: FieldType, skip = 0) => columns.filter((_, index) => types[index] === type)[skip]?.name ?? null;
  const temporal = first('temporal');
  const quantitative = first('quantitative');
  const nominal = first('nominal');
  const colour = colourCandidate(columns, rows, types);
  const pick = (partial: Partial<PickerState> & { mark: Mark; x: string }): PickerState => ({
    y: null,
    color: null,
    aggregate: 'none',
    sort: 'none',
    ...partial,
  });
  if (temporal && quantitative) return pick({ mark: 'line', x: temporal, y: quantitative, color: colour, sort: 'x' });
  if (nominal && quantitative) return pick({ mark: 'bar', x: nominal, y: quantitative, sort: '-y' });
  const second = first('quantitative', 1);
  if (quantitative && second) return pick({ mark: 'point', x: quantitative, y: second, color: colour });
  if (temporal) return pick({ mark: 'bar', x: temporal, aggregate: 'count', sort: 'x' });
  if (nominal) return pick({ mark: 'bar', x: nominal, aggregate: 'count', sort: '-y' });
  if (quantitative) return pick({ mark: 'bar', x: quantitative, aggregate: 'count' });
  return null;
}

/** The first nominal column with at most 12 distinct values among the rows. */
function colourCandidate(columns: readonly ColumnBrief[], rows: readonly Row[], types: FieldType[]): string | null {
  for (let index = 0; index < columns.length; index++) {
    if (types[index] !== 'nominal') continue;
    const distinct = new Set<string>();
    for (const row of rows) {
      const value = row[index];
      distinct.add(typeof value === 'object' && value !== null ? JSON.stringify(value) : String(value));
      if (distinct.size > 12) break;
    }
    if (distinct.size <= 12) return columns[index]!.name;
  }
  return null;
}

const kSortValues: Record<SortChoice, string | null> = {
  none: null,
  x: 'ascending',
  '-x': 'descending',
  y: 'y',
  '-y': '-y',
};

/** The Vega-Lite chart definition of a picker state. */
export function pickerToSpec(state: PickerState, columns: readonly ColumnBrief[], rows: readonly Row[]): Spec {
  const types = fieldTypes(columns, rows);
  const typeOf = (name: string | null): FieldType => {
    const index = columns.findIndex((column) => column.name === name);
    return index < 0 ? 'nominal' : types[index]!;
  };
  let measure: Spec | null = null;
  if (state.aggregate === 'count') measure = { aggregate: 'count', type: 'quantitative', title: 'Count' };
  else if (state.y !== null) {
    measure = { field: state.y, type: state.aggregate === 'none' ? typeOf(state.y) : 'quantitative' };
    if (state.aggregate !== 'none') measure.aggregate = state.aggregate;
  }
  const xType = typeOf(state.x);
  const encoding: Spec = {};
  if (state.mark === 'arc') {
    if (measure !== null) encoding.theta = { ...measure, stack: true };
    if (state.x !== null) encoding.color = { field: state.x, type: 'nominal' };
  } else {
    if (state.x !== null) {
      const x: Spec = { field: state.x, type: xType };
      if (xType === 'quantitative' && state.aggregate === 'count') x.bin = true;
      const sort = kSortValues[state.sort];
      if (sort !== null && xType !== 'quantitative') x.sort = sort;
      encoding.x = x;
    }
    if (measure !== null) encoding.y = measure;
    if (state.color !== null)
      encoding.color = {
        field: state.color,
        type: typeOf(state.color) === 'quantitative' ? 'quantitative' : 'nominal',
      };
  }
  return { mark: { type: state.mark, tooltip: true }, encoding };
}

const kPickerKeys = new Set(['mark', 'encoding', '$schema', 'title', 'description', 'width', 'height']);

function sortChoice(sort: unknown): SortChoice {
  const entry = Object.entries(kSortValues).find(([, value]) => value !== null && value === sort);
  return (entry?.[0] as SortChoice | undefined) ?? 'none';
}

/** The picker state that makes `spec`, or null when the chart is beyond the picker. */
export function specToPicker(spec: unknown, columnNames: readonly string[]): PickerState | null {
  if (!isObject(spec) || Object.keys(spec).some((key) => !kPickerKeys.has(key))) return null;
  const markValue = isObject(spec.mark) ? spec.mark.type : spec.mark;
  const mark = kMarks.find((entry) => entry.value === markValue)?.value;
  if (mark === undefined) return null;
  const encoding = spec.encoding ?? {};
  if (!isObject(encoding)) return null;
  const channels = mark === 'arc' ? ['theta', 'color'] : ['x', 'y', 'color'];
  if (Object.keys(encoding).some((channel) => !channels.includes(channel))) return null;
  const field = (channel: string): string | null | undefined => {
    const definition = encoding[channel];
    if (definition === undefined) return null;
    if (!isObject(definition)) return undefined;
    if (definition.field === undefined) return null;
    return typeof definition.field === 'string' && columnNames.includes(definition.field)
      ? definition.field
      : undefined;
  };
  const measureChannel = mark === 'arc' ? 'theta' : 'y';
  const measure = encoding[measureChannel];
  const aggregateValue = isObject(measure) ? (measure.aggregate ?? 'none') : 'none';
  const aggregate = kAggregates.find((entry) => entry.value === aggregateValue)?.value;
  if (aggregate === undefined) return null;
  const xChannel = mark === 'arc' ? 'color' : 'x';
  const x = field(xChannel);
  const y = field(measureChannel);
  const color = mark === 'arc' ? null : field('color');
  if (x === undefined || y === undefined || color === undefined) return null;
  const xDefinition = encoding.x;
  return {
    mark,
    x,
    y: aggregate === 'count' ? null : y,
    color,
    aggregate,
    sort: mark === 'arc' || !isObject(xDefinition) ? 'none' : sortChoice(xDefinition.sort),
  };
}
