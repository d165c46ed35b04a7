import { describe, expect, it } from 'vitest';
import {
  columnWindow,
  gridRowHeight,
  kNoSelection,
  keyboardCopyText,
  pageRangeText,
  rowWindow,
  selectRow,
  selectedInOrder,
} from './gridWindow';

describe('rowWindow', () => {
  it.each([
    // offset, viewport, row height, count → start, end
    [0, 400, 34, 10_000, 0, 22],
    [3400, 400, 34, 10_000, 90, 122],
    [339_980, 400, 34, 10_000, 9989, 10_000],
    [0, 400, 34, 5, 0, 5],
    [99_999, 600, 28, 0, 0, 0],
  ])('offset %i viewport %i rows of %i px, %i rows: %i..%i', (offset, viewport, height, count, start, end) => {
    const window = rowWindow(offset, viewport, height, count);
    expect([window.start, window.end]).toEqual([start, end]);
    expect(window.padTop).toBe(start * height);
    expect(window.padBottom).toBe((count - end) * height);
  });
});

describe('columnWindow', () => {
  const widths = Array.from({ length: 200 }, () => 100);
  it.each([
    [0, 450, 0, 7],
    [5000, 450, 48, 57],
    [19_800, 450, 196, 200],
    [0, 0, 0, 2],
  ])('offset %i width %i: columns %i..%i', (offset, width, start, end) => {
    const window = columnWindow(offset, width, widths);
    expect([window.start, window.end]).toEqual([start, end]);
    expect(window.padLeft + window.padRight + (end - start) * 100).toBe(20_000);
  });
});

describe('gridRowHeight', () => {
  it.each([
    ['compact', 28],
    ['comfortable', 34],
    ['large', 40],
    ['roomy', 34],
  ])('%s is %i px', (density, height) => {
    expect(gridRowHeight(density)).toBe(height);
  });
});

describe('selectRow', () => {
  it.each<[string, [number, { shift?: boolean; mod?: boolean }][], number[], number | null]>([
    ['a plain click', [[4, {}]], [4], 4],
    ['shift without an anchor', [[4, { shift: true }]], [4], 4],
    [
      'shift extends from the anchor',
      [
        [2, {}],
        [5, { shift: true }],
      ],
      [2, 3, 4, 5],
      2,
    ],
    [
      'shift upwards replaces the range',
      [
        [5, {}],
        [7, { shift: true }],
        [3, { shift: true }],
      ],
      [3, 4, 5],
      5,
    ],
    [
      'mod toggles and moves the anchor',
      [
        [1, {}],
        [3, { mod: true }],
        [1, { mod: true }],
      ],
      [3],
      1,
    ],
    [
      'shift with mod adds the range',
      [
        [0, {}],
        [4, { mod: true }],
        [6, { shift: true, mod: true }],
      ],
      [0, 4, 5, 6],
      4,
    ],
  ])('%s', (_, clicks, selected, anchor) => {
    let selection = kNoSelection;
    for (const [index, modifiers] of clicks) selection = selectRow(selection, index, modifiers);
    expect(selectedInOrder(selection)).toEqual(selected);
    expect(selection.anchor).toBe(anchor);
    expect(selection.current).toBe(clicks[clicks.length - 1]![0]);
  });
});

describe('keyboardCopyText', () => {
  const columns = ['id', 'note'];
  it.each([
    [
      'several rows as TSV with the header',
      [
        [1, 'a\tb'],
        [2, null],
      ],
      { value: 'x' },
      'id\tnote\n1\ta b\n2\t',
    ],
    ['one row: the cell', [[1, 'a']], { value: 'a' }, 'a'],
    ['one row: a NULL cell as empty text', [[1, null]], { value: null }, ''],
    ['one row: an object cell as JSON', [[1, {}]], { value: { k: 1 } }, '{"k":1}'],
    ['no cell and one row: nothing', [[1, 'a']], null, null],
    [
      'several rows without a cell',
      [
        [1, 'a'],
        [2, 'b'],
      ],
      null,
      'id\tnote\n1\ta\n2\tb',
    ],
  ] as const)('%s', (_, rows, cell, expected) => {
    expect(keyboardCopyText(columns, rows, cell)).toBe(expected);
  });
});

describe('pageRangeText', () => {
  it.each([
    ['an empty page', 0, 0, 1000, false, '0 rows'],
    ['the first page of an estimated table', 0, 300, 1000, false, 'rows 1-300 of ~1000'],
    ['a later page beyond a stale estimate', 1, 200, 350, false, 'rows 301-500 of ~500'],
    ['no estimate', 0, 12, null, false, 'rows 1-12'],
    ['a filtered page: the whole table estimate left out', 0, 12, 1000, true, 'rows 1-12'],
    ['a filtered empty page', 0, 0, 1000, true, '0 rows'],
  ] as const)('%s', (_, pageIndex, shown, estimate, filtered, expected) => {
    expect(pageRangeText(pageIndex, 300, shown, estimate, filtered)).toBe(expected);
  });
});
