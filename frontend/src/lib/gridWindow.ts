// The virtual window of the grids (which rows and columns are in the page)
// and the row selection rules.

import { tsvText } from './export/resultText';
import { cellText } from './gridFormat';

export const kOverscanRows = 10;
export const kOverscanColumns = 2;

export interface RowWindow {
  start: number;
  end: number;
  padTop: number;
  padBottom: number;
}

/** Rows start..end-1 are rendered between two spacers. */
export function rowWindow(offset: number, viewportHeight: number, rowHeight: number, count: number): RowWindow {
  const first = Math.min(Math.floor(Math.max(0, offset) / rowHeight), count);
  const visible = Math.ceil(viewportHeight / rowHeight);
  const start = Math.max(0, first - kOverscanRows);
  const end = Math.min(count, first + visible + kOverscanRows);
  return { start, end, padTop: start * rowHeight, padBottom: (count - end) * rowHeight };
}

export interface ColumnWindow {
  start: number;
  end: number;
  padLeft: number;
  padRight: number;
}

/** The columns that meet the viewport (with a few on each side), from their widths. */
export function columnWindow(offset: number, viewportWidth: number, widths: readonly number[]): ColumnWindow {
  let left = 0;
  let start = widths.length;
  let end = widths.length;
  for (let index = 0; index < widths.length; index++) {
    const right = left + (widths[index] ?? 0);
    if (start === widths.length && right > offset) start = index;
    if (left >= offset + viewportWidth) {
      end = index;
      break;
    }
    left = right;
  }
  start = Math.max(0, Math.min(start, widths.length) - kOverscanColumns);
  end = Math.min(widths.length, end + kOverscanColumns);
  const sum = (from: number, to: number) => widths.slice(from, to).reduce((total, width) => total + width, 0);
  return { start, end, padLeft: sum(0, start), padRight: sum(end, widths.length) };
}

/** Row height by density; an unknown density is comfortable. */
export function gridRowHeight(density: string): number {
  return density === 'compact' ? 28 : density === 'large' ? 40 : 34;
}

export interface Selection {
  current: number | null;
  selected: ReadonlySet<number>;
  anchor: number | null;
}

export const kNoSelection: Selection = { current: null, selected: new Set(), anchor: null };

export interface ClickModifiers {
  shift?: boolean;
  mod?: boolean;
}

/** The selection after a click (or a key acting like one) on display row `index`. */
export function selectRow(selection: Selection, index: number, modifiers: ClickModifiers = {}): Selection {
  if (modifiers.shift && selection.anchor !== null) {
    const from = Math.min(selection.anchor, index);
    const to = Math.max(selection.anchor, index);
    const selected = new Set<number>(modifiers.mod ? selection.selected : []);
    for (let row = from; row <= to; row++) selected.add(row);
    return { current: index, selected, anchor: selection.anchor };
  }
  if (modifiers.mod) {
    const selected = new Set(selection.selected);
    if (selected.has(index)) selected.delete(index);
    else selected.add(index);
    return { current: index, selected, anchor: index };
  }
  return { current: index, selected: new Set([index]), anchor: index };
}

/** Selected display indexes in display order. */
export function selectedInOrder(selection: Selection): number[] {
  return [...selection.selected].sort((left, right) => left - right);
}

/**
 * What Ctrl+C on a grid copies: several selected rows as TSV under their header, as the Export menu copies a
 * selection; else the selected cell's text; null when neither is there.
 */
export function keyboardCopyText(
  columns: readonly string[],
  selectedRows: readonly (readonly unknown[])[],
  cell: { value: unknown } | null,
): string | null {
  if (selectedRows.length > 1) return tsvText(columns, selectedRows);
  return cell === null ? null : cellText(cell.value);
}

/**
 * The table grid's footer range: "rows <first>-<last>", with " of ~<estimate>" only for an unfiltered page. The
 * engine's estimate counts the whole table, so beside a filtered page it would pass for the filtered count.
 */
export function pageRangeText(
  pageIndex: number,
  pageSize: number,
  shown: number,
  estimate: number | null | undefined,
  filtered: boolean,
): string {
  if (shown === 0) return '0 rows';
  const first = pageIndex * pageSize + 1;
  const last = first + shown - 1;
  if (filtered || estimate === null || estimate === undefined) return `rows ${first}-${last}`;
  return `rows ${first}-${last} of ~${Math.max(estimate, last)}`;
}
