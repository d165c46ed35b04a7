import { describe, expect, it } from 'vitest';
import {
  autoPick,
  pickerToSpec,
  sizeSpec,
  specToPicker,
  toValues,
  unknownFields,
  unknownFieldsMessage,
  type PickerState,
} from './chartSpec';

describe('toValues', () => {
  it.each([
    ['numeric type: texts become numbers', 'numeric', ['1.50', ' -2 ', '', null], [1.5, -2, '', null]],
    ['text type keeps texts', 'varchar', ['1', '2'], ['1', '2']],
    ['unknown type, year-like texts stay texts', '', ['2021', '2022', '2023'], ['2021', '2022', '2023']],
    ['unknown type, mixed numbers become numbers', '', ['2021', '17', '4.5'], [2021, 17, 4.5]],
    ['unknown type, a leading zero keeps texts', '', ['007', '12'], ['007', '12']],
    ['numeric type, a leading zero is still a number', 'int', ['007'], [7]],
    ['a boolean makes the column non-numeric', '', ['1', true], ['1', true]],
    ['no numeric values: texts kept', '', [null, ''], [null, '']],
    ['exponents', 'float8', ['1e3', '.5'], [1000, 0.5]],
    ['year and month in a numeric type are numbers', 'int4', ['202101'], [202101]],
  ])('%s', (_name, type, values, expected) => {
    const rows = values.map((value) => [value]);
    expect(toValues([{ name: 'v', type }], rows).map((object) => object.v)).toEqual(expected);
  });
});

describe('sizeSpec', () => {
  it.each([
    [
      'a simple chart fills the pane, labels included',
      { mark: 'bar', autosize: 'none' },
      { mark: 'bar', width: 'container', height: 200, autosize: { type: 'fit', contains: 'padding' } },
    ],
    [
      'its own size is kept',
      { mark: 'bar', width: 300, height: 100 },
      { mark: 'bar', width: 300, height: 100, autosize: { type: 'fit-x', contains: 'padding' } },
    ],
    ['a concatenation keeps its sizes', { hconcat: [], autosize: 'pad' }, { hconcat: [] }],
    ['a faceted encoding keeps its sizes', { encoding: { row: {} } }, { encoding: { row: {} } }],
  ])('%s', (_name, spec, expected) => {
    expect(sizeSpec(spec, 200)).toEqual(expected);
  });
});

describe('unknownFields', () => {
  const columns = ['day', 'total', 'region'];
  it.each([
    ['all known', { encoding: { x: { field: 'day' }, y: { field: 'total' } } }, []],
    ['an unknown field', { encoding: { x: { field: 'revenue' } } }, ['revenue']],
    [
      'lists and conditions are followed',
      { encoding: { tooltip: [{ field: 'a' }], color: { condition: { field: 'b' } } } },
      ['b', 'a'],
    ],
    ['escaped points', { encoding: { x: { field: 'a\\.b' } } }, ['a.b']],
    ['a nested path of a known field', { encoding: { x: { field: 'region.name' } } }, []],
    [
      'layers and inner specs',
      { layer: [{ encoding: { x: { field: 'a' } } }], spec: { encoding: { y: { field: 'b' } } } },
      ['a', 'b'],
    ],
    [
      'made by transforms',
      {
        transform: [{ calculate: '1', as: 'one' }, { aggregate: [{ op: 'sum', as: 's' }] }, { fold: ['total'] }],
        encoding: { x: { field: 'one' }, y: { field: 's' }, color: { field: 'key' }, size: { field: 'value' } },
      },
      [],
    ],
    [
      'a bin end',
      { transform: [{ bin: true, field: 'total', as: 'b' }], encoding: { x: { field: 'b' }, x2: { field: 'b_end' } } },
      [],
    ],
    ['a lookup hides everything', { transform: [{ lookup: 'x' }], encoding: { x: { field: 'nope' } } }, []],
    ['repeat hides everything', { repeat: ['a'], spec: { encoding: { x: { field: 'nope' } } } }, []],
    ['facet field', { facet: { field: 'nope' }, spec: {} }, ['nope']],
  ])('%s', (_name, spec, expected) => {
    expect(unknownFields(spec, columns)).toEqual(expected);
  });

  it('words the message with every column', () => {
    expect(unknownFieldsMessage({ encoding: { x: { field: 'revenue' } } }, ['a', 'b'])).toBe(
      'Unknown field "revenue". The query\'s columns are: "a", "b".',
    );
    expect(unknownFieldsMessage({ encoding: { x: { field: 'p' }, y: { field: 'q' } } }, ['a'])).toBe(
      'Unknown fields "p", "q". The query\'s columns are: "a".',
    );
  });
});

describe('the picker', () => {
  const c = (name: string, dataType: string) => ({ name, dataType });
  const base = { y: null, color: null, aggregate: 'none', sort: 'none' } as const;
  it.each<[string, { name: string; dataType: string }[], unknown[][], PickerState | null]>([
    [
      'date, number and a small text: a line coloured by the text',
      [c('day', 'date'), c('total', 'numeric'), c('region', 'text')],
      [
        ['2024-01-01', '5', 'n'],
        ['2024-01-02', '6', 's'],
        ['2024-01-03', '7', 'e'],
      ],
      { ...base, mark: 'line', x: 'day', y: 'total', color: 'region', sort: 'x' },
    ],
    [
      'one text column: counts sorted by count',
      [c('name', 'text')],
      [['a']],
      { ...base, mark: 'bar', x: 'name', aggregate: 'count', sort: '-y' },
    ],
    [
      'text and number: bars',
      [c('n', 'text'), c('v', 'int')],
      [['a', 1]],
      { ...base, mark: 'bar', x: 'n', y: 'v', sort: '-y' },
    ],
    ['two numbers: scatter', [c('a', 'int'), c('b', 'float')], [[1, 2]], { ...base, mark: 'point', x: 'a', y: 'b' }],
    [
      'one date: counts over time',
      [c('d', 'timestamp')],
      [['2024-01-01 10:00']],
      { ...base, mark: 'bar', x: 'd', aggregate: 'count', sort: 'x' },
    ],
    ['one number: a histogram', [c('v', 'int')], [[1]], { ...base, mark: 'bar', x: 'v', aggregate: 'count' }],
    ['no columns: nothing', [], [], null],
  ])('%s', (_name, columns, rows, expected) => {
    expect(autoPick(columns, rows)).toEqual(expected);
  });

  it('leaves out a colour column with more than 12 values', () => {
    const rows = Array.from({ length: 13 }, (_, index) => ['2024-01-01', index, `r${index}`]);
    expect(autoPick([c('d', 'date'), c('v', 'int'), c('r', 'text')], rows)?.color).toBeNull();
  });

  const columns = [c('day', 'date'), c('total', 'numeric'), c('region', 'text'), c('n', 'int')];
  it.each<[string, PickerState, unknown]>([
    [
      'line with colour and sort',
      { mark: 'line', x: 'day', y: 'total', color: 'region', aggregate: 'none', sort: 'x' },
      {
        mark: { type: 'line', tooltip: true },
        encoding: {
          x: { field: 'day', type: 'temporal', sort: 'ascending' },
          y: { field: 'total', type: 'quantitative' },
          color: { field: 'region', type: 'nominal' },
        },
      },
    ],
    [
      'count of a number bins it',
      { mark: 'bar', x: 'n', y: null, color: null, aggregate: 'count', sort: 'none' },
      {
        mark: { type: 'bar', tooltip: true },
        encoding: {
          x: { field: 'n', type: 'quantitative', bin: true },
          y: { aggregate: 'count', type: 'quantitative', title: 'Count' },
        },
      },
    ],
    [
      'pie of sums',
      { mark: 'arc', x: 'region', y: 'total', color: null, aggregate: 'sum', sort: 'none' },
      {
        mark: { type: 'arc', tooltip: true },
        encoding: {
          theta: { field: 'total', type: 'quantitative', aggregate: 'sum', stack: true },
          color: { field: 'region', type: 'nominal' },
        },
      },
    ],
    [
      'average by text, quantitative colour',
      { mark: 'area', x: 'region', y: 'total', color: 'n', aggregate: 'mean', sort: '-x' },
      {
        mark: { type: 'area', tooltip: true },
        encoding: {
          x: { field: 'region', type: 'nominal', sort: 'descending' },
          y: { field: 'total', type: 'quantitative', aggregate: 'mean' },
          color: { field: 'n', type: 'quantitative' },
        },
      },
    ],
  ])('%s: makes the chart and reads it back', (_name, state, spec) => {
    const rows = [['2024-01-01', '1', 'a', 1]];
    expect(pickerToSpec(state, columns, rows)).toEqual(spec);
    expect(
      specToPicker(
        spec,
        columns.map((column) => column.name),
      ),
    ).toEqual(state.mark === 'arc' ? { ...state, sort: 'none' } : state);
  });

  it.each([
    ['a transform', { mark: 'bar', transform: [], encoding: {} }],
    ['an unknown mark', { mark: 'rect', encoding: {} }],
    ['a channel the picker lacks', { mark: 'bar', encoding: { size: { field: 'n' } } }],
    ['a field that is no column', { mark: 'bar', encoding: { x: { field: 'revenue' } } }],
    ['an aggregate the picker lacks', { mark: 'bar', encoding: { y: { field: 'n', aggregate: 'median' } } }],
    ['an array', [{ mark: 'bar' }]],
  ])('a chart with %s is custom', (_name, spec) => {
    expect(specToPicker(spec, ['day', 'total', 'region', 'n'])).toBeNull();
  });
});
