// Editing in the grid, shared by the body (the inline editor), the cell editors (JSON and long text), the inspector
// and the keys: every change is staged in the owner's changeset model.
import { computed, inject, provide, ref, type InjectionKey } from 'vue';
import { cellKind, valueFromText, type CellKind } from '../../lib/cellEdit';
import { jsonOf } from '../../lib/gridFormat';
import type { GridState, Row } from './gridState';

function createGridEditing(state: GridState) {
  const { props, names, rows, displayed, visible, editing, canEdit, scroller } = state;
  const jsonShown = ref<{ value: unknown; row: Row | null; column: number } | null>(null);
  const bigEditor = ref<{ row: Row; column: number; kind: 'json' | 'longText' } | null>(null);
  const editError = ref('');

  function kindOf(row: Row, columnIndex: number): CellKind {
    const column = props.columns[columnIndex]!;
    return cellKind(column.dataType, row[columnIndex], props.enums[column.name]);
  }

  function startEditing(display: number, visibleColumn: number): void {
    if (!canEdit.value) return;
    const row = rows.value[displayed.value[display] ?? -1];
    const column = visible.value[visibleColumn];
    if (row === undefined || column === undefined || state.isDeleted(row)) return;
    const staged = props.model!.cellValue(row, names.value, column.name).value;
    const kind = cellKind(column.dataType, staged, props.enums[column.name]);
    if (kind === 'json' || kind === 'longText') bigEditor.value = { row, column: column.index, kind };
    else editing.value = { row: display, column: visibleColumn };
  }

  /** The big editor on a cell: JSON when the value is JSON, else long text; read-only when the grid is. */
  function openBigEditor(row: Row, columnIndex: number): void {
    const name = names.value[columnIndex]!;
    const value = props.model?.editable ? props.model.cellValue(row, names.value, name).value : row[columnIndex];
    bigEditor.value = { row, column: columnIndex, kind: jsonOf(value) !== undefined ? 'json' : 'longText' };
  }

  const bigEditorCell = computed(() => {
    const open = bigEditor.value;
    if (open === null) return null;
    const column = props.columns[open.column]!;
    const staged = props.model?.editable ? props.model.cellValue(open.row, names.value, column.name).value : null;
    return { ...open, name: column.name, dataType: column.dataType, value: staged ?? open.row[open.column] ?? null };
  });

  /** Stages `value` in the big editor's cell and closes it. */
  function saveBigEditor(value: unknown): void {
    const open = bigEditorCell.value;
    bigEditor.value = null;
    if (open !== null && canEdit.value) props.model!.editCell(open.row, names.value, open.name, value);
  }

  const editingCell = computed(() => {
    const at = editing.value;
    if (at === null) return null;
    const found = state.selectedRowCell(at);
    if (found === null) return null;
    const { row, column } = found;
    const staged = props.model!.cellValue(row, names.value, column.name);
    return { row, column, value: staged.value, kind: kindOf(row, column.index) };
  });

  function focusGrid(): void {
    scroller.value?.focus({ preventScroll: true });
  }
  function commitEdit(text: string, refocus: boolean): void {
    const cell = editingCell.value;
    editing.value = null;
    if (cell === null) return;
    const converted = valueFromText(cell.kind, text, cell.row[cell.column.index] ?? null, cell.column.dataType);
    if (!converted.ok) editError.value = converted.error;
    else props.model!.editCell(cell.row, names.value, cell.column.name, converted.value);
    if (refocus) focusGrid();
  }
  function setNullEdit(): void {
    const cell = editingCell.value;
    editing.value = null;
    if (cell !== null) props.model!.editCell(cell.row, names.value, cell.column.name, null);
    focusGrid();
  }
  function cancelEdit(): void {
    editing.value = null;
    focusGrid();
  }

  function addRow(): void {
    props.model?.addDraft(names.value);
  }
  function duplicateRow(): void {
    if (state.currentRow.value !== null) props.model?.addDraft(names.value, state.currentRow.value);
  }
  function deleteSelected(): void {
    for (const row of state.selectedRows.value) props.model?.setDeleted(row, names.value, true);
  }

  return {
    jsonShown,
    bigEditor,
    bigEditorCell,
    editError,
    editingCell,
    startEditing,
    openBigEditor,
    saveBigEditor,
    commitEdit,
    setNullEdit,
    cancelEdit,
    addRow,
    duplicateRow,
    deleteSelected,
  };
}

export type GridEditing = ReturnType<typeof createGridEditing>;

const kGridEditing: InjectionKey<GridEditing> = Symbol('grid editing');

export function provideGridEditing(state: GridState): GridEditing {
  const editing = createGridEditing(state);
  provide(kGridEditing, editing);
  return editing;
}

export function useGridEditing(): GridEditing {
  const editing = inject(kGridEditing);
  if (!editing) throw new Error('a grid part outside a ResultGrid');
  return editing;
}
