// The state the grid's parts share: the rows as drawn, the view (filters, sort, hidden columns, widths), the
// selection and the virtual window. The frame makes it; its header, filter row, body, editors and inspector inject it.
import { computed, inject, onBeforeUnmount, provide, reactive, ref, shallowRef, watch, type InjectionKey } from 'vue';
import type { EnumValues } from '../../lib/cellEdit';
import type { ChangesetModel } from '../../lib/changeset';
import {
  filterInForce,
  filterRows,
  gridColumnKind,
  sortRows,
  type ClientFilter,
  type ColumnBrief,
  type ValueKind,
} from '../../lib/gridColumns';
import { cellText, formatGridNumber, jsonOf } from '../../lib/gridFormat';
import {
  columnWindow,
  gridRowHeight,
  kNoSelection,
  rowWindow,
  selectRow,
  type ColumnWindow,
  type RowWindow,
  selectedInOrder,
  type Selection,
} from '../../lib/gridWindow';
import { useSettingsStore } from '../../stores/settings';
import type { ExportFunction } from './ResultActions.vue';
import type { RowReference } from './RowInspector.vue';

export type Row = readonly unknown[];

/** The grid's view that an export of the full result repeats: visible columns (null: all) and filters. */
export interface GridExportView {
  columns: string[] | null;
  filters: { column: number; op: string; value: string }[] | null;
}
export type GridExportFunction = (
  ...args: [...Parameters<ExportFunction>, view: GridExportView]
) => ReturnType<ExportFunction>;
export interface GridActions {
  table?: string | null;
  rowsScope: 'all' | 'shown' | 'page';
  serverExport?: GridExportFunction | null;
  streamExport?: GridExportFunction | null;
  copyTo?: (() => void) | null;
}

export interface GridProps {
  columns: ColumnBrief[];
  rows: readonly Row[];
  engine?: string | null;
  editable?: boolean;
  model?: ChangesetModel | null;
  enums?: Record<string, EnumValues>;
  serverSide?: boolean;
  sort?: { column: string; desc: boolean } | null;
  activeFilters?: string[];
  formatNumbers?: boolean;
  rowNumberBase?: number;
  viewportHeight?: number;
  running?: boolean;
  inspector?: boolean;
  comments?: Record<string, string>;
  references?: RowReference[];
  actions?: GridActions | null;
  groupable?: boolean;
  sql?: string | null;
  truncated?: boolean;
  /** How long the run took, shown after the row count when known. */
  elapsedMs?: number | null;
}
export type ResolvedGridProps = Required<GridProps>;

export interface GridEmits {
  sort: [column: string];
  'filter-apply': [column: string, op: string, text: string];
  'filter-op-change': [column: string, op: string, text: string];
  'clear-filters': [];
  'current-row': [row: Row | null];
  'selection-change': [rows: Row[]];
  'close-inspector': [];
  'follow-reference': [index: number];
  'insert-sql': [sql: string];
}
export type GridEmit = <E extends keyof GridEmits>(event: E, ...args: GridEmits[E]) => void;

export const kDefaultWidth = 160;
export const kMinWidth = 48;
export const kRowNumberWidth = 56;
const kDefaultViewportWidth = 1200;

export interface CellView {
  text: string;
  title: string;
  /** The cell's classes, space-separated. */
  classes: string;
  json: unknown;
}

export interface WindowRow {
  /** The row's place in the window, the same from one scroll step to the next (see `windowRows`). */
  slot: number;
  display: number;
  index: number;
  row: Row;
  deleted: boolean;
  cells: CellView[];
}

/** Two steps this close, each longer than a screen, are one fast scroll. */
const kLeapGapMs = 120;

/** The rows of `window` that meet the viewport. */
function onlyVisibleRows(window: RowWindow, offset: number, viewport: number, rowHeight: number): RowWindow {
  const first = Math.floor(Math.max(0, offset) / rowHeight);
  const start = Math.min(window.end, Math.max(window.start, first));
  const end = Math.max(start, Math.min(window.end, first + Math.ceil(viewport / rowHeight)));
  return {
    start,
    end,
    padTop: window.padTop + (start - window.start) * rowHeight,
    padBottom: window.padBottom + (window.end - end) * rowHeight,
  };
}

/** The columns of `window` that meet the viewport's `offset`..`offset + viewport` of the columns' own span. */
function onlyVisibleColumns(
  window: ColumnWindow,
  offset: number,
  viewport: number,
  widths: readonly number[],
): ColumnWindow {
  let start = window.start;
  let left = window.padLeft;
  while (start < window.end && left + widths[start]! <= offset) left += widths[start++]!;
  let end = start;
  let right = left;
  while (end < window.end && right < offset + viewport) right += widths[end++]!;
  const beyond = widths.slice(end, window.end).reduce((total, width) => total + width, 0);
  return { start, end, padLeft: left, padRight: window.padRight + beyond };
}

/** A column as the grid shows it, with its index in the result. */
export type GridColumn = ColumnBrief & { index: number };

function createGridState(props: ResolvedGridProps, emit: GridEmit) {
  const settings = useSettingsStore();
  const rowHeight = computed(() => gridRowHeight(settings.appearance.density));
  const grouped = computed(() => settings.appearance.numberFormat === 'grouped');

  // View state: reset with the grid.
  const showFilters = ref(false);
  const filterOps = reactive<Record<string, string>>({});
  const filterTexts = reactive<Record<string, string>>({});
  const hidden = ref(new Set<string>());
  const clientSort = ref<{ column: number; direction: 'asc' | 'desc' } | null>(null);
  const decimals = reactive<Record<string, number | null>>({});
  const selection = ref<Selection>(kNoSelection);
  const statsColumn = ref<number | null>(null);
  const selectedCell = ref<{ row: number; column: number } | null>(null);
  const editing = ref<{ row: number; column: number } | null>(null);
  const widths = reactive<Record<string, number>>({});
  const menu = ref<{ column: number; x: number; y: number } | null>(null);

  const scroller = ref<HTMLElement | null>(null);
  const scrollTop = ref(0);
  const scrollLeft = ref(0);
  const clientHeight = ref<number | null>(null);
  const clientWidth = ref<number | null>(null);

  const canEdit = computed(() => props.editable && props.model !== null && props.model.editable);
  // The rows as drawn. While rows stream in, the newest list is taken at most once a frame: a render per
  // batch would keep the page from drawing until the stream ends.
  const rows = shallowRef<readonly Row[]>(props.rows);
  let rowsFrame: number | null = null;
  function takeRows(): void {
    if (rowsFrame !== null) cancelAnimationFrame(rowsFrame);
    rowsFrame = null;
    rows.value = props.rows;
  }
  watch(
    () => props.rows,
    () => {
      if (!props.running) takeRows();
      else rowsFrame ??= requestAnimationFrame(takeRows);
    },
  );
  watch(
    () => props.running,
    (running) => {
      if (!running) takeRows();
    },
  );
  onBeforeUnmount(() => {
    if (rowsFrame !== null) cancelAnimationFrame(rowsFrame);
  });

  const names = computed(() => props.columns.map((column) => column.name));

  const visible = computed<GridColumn[]>(() =>
    props.columns.map((column, index) => ({ ...column, index })).filter((column) => !hidden.value.has(column.name)),
  );

  function* columnValues(index: number): Generator<unknown> {
    for (const row of rows.value) yield row[index];
  }

  const kinds = computed<ValueKind[]>(() =>
    props.columns.map((column, index) => gridColumnKind(column.dataType, columnValues(index))),
  );
  const numeric = (index: number) => kinds.value[index] === 'number';

  const clientFilters = computed<ClientFilter[]>(() =>
    props.columns
      .map((column, index) => ({
        column: index,
        op: filterOps[column.name] ?? 'contains',
        text: filterTexts[column.name] ?? '',
      }))
      .filter((filter) => filterInForce(filter.op, filter.text)),
  );
  const filtersInForce = computed(() => (props.serverSide ? props.activeFilters.length : clientFilters.value.length));

  /** Row indexes in display order. */
  const displayed = computed<number[]>(() => {
    const all = rows.value.map((_, index) => index);
    if (props.serverSide) return all;
    const kept = clientFilters.value.length > 0 ? filterRows(rows.value as unknown[][], clientFilters.value) : all;
    const order = clientSort.value;
    if (order === null) return kept;
    return sortRows(
      rows.value as unknown[][],
      kept,
      order.column,
      kinds.value[order.column] ?? 'text',
      order.direction,
    );
  });

  watch(
    () => [displayed.value, rows.value] as const,
    () => {
      selection.value = kNoSelection;
      selectedCell.value = null;
      editing.value = null;
    },
  );

  const currentRow = computed<Row | null>(() => {
    const current = selection.value.current;
    if (current === null) return null;
    const index = displayed.value[current];
    return index === undefined ? null : (rows.value[index] ?? null);
  });
  watch(currentRow, (row) => emit('current-row', row));
  const selectedRows = computed<Row[]>(() =>
    selectedInOrder(selection.value)
      .map((display) => rows.value[displayed.value[display] ?? -1])
      .filter((row): row is Row => row !== undefined),
  );
  watch(selectedRows, (rows) => emit('selection-change', rows));

  // The virtual window. While the view leaps more than a screen a step, rows beyond it would be passed before they
  // could be seen, and each one drawn costs the frame: they come back once the scroll slows or stops.
  const leaping = ref(false);
  let lastLeap: number | null = null;
  let settle: ReturnType<typeof setTimeout> | null = null;
  function noteScrollStep(from: number, to: number, viewport: number): void {
    const now = performance.now();
    const leap = Math.abs(to - from) > viewport;
    leaping.value = leap && lastLeap !== null && now - lastLeap < kLeapGapMs;
    lastLeap = leap ? now : null;
    if (settle !== null) clearTimeout(settle);
    settle = leaping.value ? setTimeout(settleScroll, kLeapGapMs) : null;
  }
  function settleScroll(): void {
    settle = null;
    lastLeap = null;
    leaping.value = false;
  }
  onBeforeUnmount(() => {
    if (settle !== null) clearTimeout(settle);
  });
  const rowsWindow = computed(() => {
    const viewport = clientHeight.value ?? props.viewportHeight;
    const window = rowWindow(scrollTop.value, viewport, rowHeight.value, displayed.value.length);
    // With a cell editor open the window stays whole: its row, and what was typed, must not leave the page.
    return leaping.value && editing.value === null
      ? onlyVisibleRows(window, scrollTop.value, viewport, rowHeight.value)
      : window;
  });
  const columnWidths = computed(() => visible.value.map((column) => widths[column.name] ?? kDefaultWidth));
  const columnsWindow = computed(() =>
    columnWindow(
      Math.max(0, scrollLeft.value - kRowNumberWidth),
      clientWidth.value ?? kDefaultViewportWidth,
      columnWidths.value,
    ),
  );
  const windowColumns = computed(() => visible.value.slice(columnsWindow.value.start, columnsWindow.value.end));
  // The body's rows leave out the columns beyond the view while the scroll leaps, as they leave out the rows; the
  // header and the column widths keep the whole window, so nothing moves when they come back.
  const bodyColumnsWindow = computed(() => {
    const window = columnsWindow.value;
    if (!leaping.value || editing.value !== null) return window;
    const viewport = (clientWidth.value ?? kDefaultViewportWidth) - kRowNumberWidth;
    return onlyVisibleColumns(window, scrollLeft.value, viewport, columnWidths.value);
  });
  const bodyColumns = computed(() => visible.value.slice(bodyColumnsWindow.value.start, bodyColumnsWindow.value.end));
  // A row keeps its slot while it stays in the window, and the slot of a row that leaves goes to one that comes
  // in: keyed by slot, a scroll step rewrites the page's rows in place instead of building new ones.
  const windowRows = computed(() => {
    const { start, end } = rowsWindow.value;
    const size = Math.max(1, end - start);
    const columns = bodyColumns.value;
    const shown: WindowRow[] = [];
    for (let display = start; display < end; display++) {
      const index = displayed.value[display]!;
      const row = rows.value[index]!;
      const cells = columns.map((column) => cellView(row, column.index));
      shown.push({ slot: display % size, display, index, row, deleted: isDeleted(row), cells });
    }
    return shown;
  });
  const tableWidth = computed(() => kRowNumberWidth + columnWidths.value.reduce((total, width) => total + width, 0));

  /** The scroller's own scroll event: the user's steps, where the grid's moves to a row read the scroll directly. */
  function onScroll(): void {
    const element = scroller.value;
    if (element !== null) noteScrollStep(scrollTop.value, element.scrollTop, element.clientHeight);
    readScroll();
  }
  function readScroll(): void {
    const element = scroller.value;
    if (element === null) return;
    scrollTop.value = element.scrollTop;
    scrollLeft.value = element.scrollLeft;
    clientHeight.value = element.clientHeight;
    clientWidth.value = element.clientWidth;
  }

  function cellView(row: Row, columnIndex: number): CellView {
    const column = props.columns[columnIndex]!;
    const staged = props.model?.editable ? props.model.cellValue(row, names.value, column.name) : null;
    const value = staged ? staged.value : row[columnIndex];
    const dirty = staged?.dirty ? 'dirty ' : '';
    if (value === null || value === undefined)
      return { text: 'NULL', title: 'NULL', classes: `${dirty}null`, json: undefined };
    if (value === '') return { text: 'EMPTY', title: 'empty string', classes: `${dirty}null`, json: undefined };
    const isNumber = props.formatNumbers && numeric(columnIndex);
    const kind = isNumber ? 'num right' : typeof value === 'number' ? 'num' : typeof value === 'boolean' ? 'kw' : '';
    const json = jsonOf(value);
    const title = cellText(value);
    const text = isNumber ? formatGridNumber(value, grouped.value, decimals[column.name] ?? null) : title;
    return { text, title, classes: dirty + kind, json };
  }

  function isDeleted(row: Row): boolean {
    return props.model?.editable === true && props.model.isDeleted(row, names.value);
  }

  /** A cell's value with its staged edit, if any. */
  function stagedValue(row: Row, column: GridColumn): unknown {
    return props.model?.editable ? props.model.cellValue(row, names.value, column.name).value : row[column.index];
  }

  // Sorting.
  function headerSort(columnIndex: number): 'asc' | 'desc' | null {
    if (props.serverSide) {
      const sort = props.sort;
      if (sort === null || sort.column !== props.columns[columnIndex]?.name) return null;
      return sort.desc ? 'desc' : 'asc';
    }
    return clientSort.value?.column === columnIndex ? clientSort.value.direction : null;
  }

  // Filters.
  function filterOp(name: string): string {
    return filterOps[name] ?? 'contains';
  }
  function clearFilters(): void {
    for (const name of Object.keys(filterOps)) delete filterOps[name];
    for (const name of Object.keys(filterTexts)) delete filterTexts[name];
    if (props.serverSide) emit('clear-filters');
  }

  // Selection.
  function selectedRowCell(cell: { row: number; column: number }): { row: Row; column: GridColumn } | null {
    const row = rows.value[displayed.value[cell.row] ?? -1];
    const column = visible.value[cell.column];
    return row === undefined || column === undefined ? null : { row, column };
  }

  function clickRow(event: MouseEvent, display: number, visibleColumn: number | null): void {
    if (editing.value !== null) return;
    const mod = event.ctrlKey || event.metaKey;
    // A text selection left from before would be what Ctrl+C copies; the row selection replaces it.
    if (event.shiftKey || mod) window.getSelection()?.removeAllRanges();
    selection.value = selectRow(selection.value, display, { shift: event.shiftKey, mod });
    if (visibleColumn !== null) {
      selectedCell.value = { row: display, column: visibleColumn };
      statsColumn.value = visible.value[visibleColumn]?.index ?? null;
    } else {
      selectedCell.value = null;
    }
    scroller.value?.focus({ preventScroll: true });
  }

  function scrollIntoView(display: number): void {
    const element = scroller.value;
    if (element === null) return;
    const top = display * rowHeight.value;
    const headerHeight = (element.querySelector('thead') as HTMLElement | null)?.offsetHeight ?? 0;
    const draftsHeight = (props.model?.drafts.length ?? 0) * rowHeight.value;
    const viewport = (clientHeight.value ?? props.viewportHeight) - headerHeight - draftsHeight;
    if (top < element.scrollTop) element.scrollTop = top;
    else if (top + rowHeight.value > element.scrollTop + viewport) element.scrollTop = top + rowHeight.value - viewport;
    readScroll();
  }

  function scrollColumnIntoView(visibleColumn: number): void {
    const element = scroller.value;
    if (element === null) return;
    const left =
      kRowNumberWidth + columnWidths.value.slice(0, visibleColumn).reduce((total, width) => total + width, 0);
    const right = left + (columnWidths.value[visibleColumn] ?? kDefaultWidth);
    const viewport = clientWidth.value ?? kDefaultViewportWidth;
    if (left - kRowNumberWidth < element.scrollLeft) element.scrollLeft = left - kRowNumberWidth;
    else if (right > element.scrollLeft + viewport) element.scrollLeft = right - viewport;
    readScroll();
  }

  function scrollToTop(): void {
    if (scroller.value !== null) scroller.value.scrollTop = 0;
    readScroll();
  }

  // What copies and exports take: the visible columns of the rows.
  function visibleRow(row: Row): Row {
    return visible.value.map((column) => row[column.index]);
  }
  const exportColumns = computed(() => visible.value.map((column) => column.name));
  function exportSelectedRows(): Row[] {
    return selectedRows.value.map(visibleRow);
  }

  return {
    props,
    emit,
    rowHeight,
    grouped,
    showFilters,
    filterOps,
    filterTexts,
    hidden,
    clientSort,
    decimals,
    selection,
    statsColumn,
    selectedCell,
    editing,
    widths,
    menu,
    scroller,
    canEdit,
    rows,
    names,
    visible,
    kinds,
    numeric,
    clientFilters,
    filtersInForce,
    displayed,
    currentRow,
    selectedRows,
    rowsWindow,
    columnsWindow,
    windowColumns,
    bodyColumnsWindow,
    bodyColumns,
    windowRows,
    tableWidth,
    onScroll,
    isDeleted,
    stagedValue,
    headerSort,
    filterOp,
    clearFilters,
    selectedRowCell,
    clickRow,
    scrollIntoView,
    scrollColumnIntoView,
    scrollToTop,
    visibleRow,
    exportColumns,
    exportSelectedRows,
  };
}

export type GridState = ReturnType<typeof createGridState>;

const kGridState: InjectionKey<GridState> = Symbol('grid state');

export function provideGridState(props: ResolvedGridProps, emit: GridEmit): GridState {
  const state = createGridState(props, emit);
  provide(kGridState, state);
  return state;
}

export function useGridState(): GridState {
  const state = inject(kGridState);
  if (!state) throw new Error('a grid part outside a ResultGrid');
  return state;
}
