// The staged edits of one grid: changed cells, rows marked for deletion and
// new rows, keyed by the row's primary-key values so that they survive
// paging, sorting and filtering. Nothing is written until the changeset is
// sent as a whole.

export type CellValue = unknown;
export type Row = readonly CellValue[];
export type RowValues = Record<string, CellValue>;

export interface CellChange {
  column: string;
  old: CellValue;
  new: CellValue;
}
export interface RowUpdate {
  pk: RowValues;
  changes: CellChange[];
}
export interface Changeset {
  updates: RowUpdate[];
  deletes: { pk: RowValues }[];
  inserts: RowValues[];
  jsonColumns: string[];
  binaryColumns?: string[];
}

interface StagedRow {
  pk: RowValues;
  changes: Map<string, { old: CellValue; new: CellValue }>;
}

function sameValue(left: CellValue, right: CellValue): boolean {
  return JSON.stringify(left ?? null) === JSON.stringify(right ?? null);
}

const kJsonType = /^\s*jsonb?\s*$/i;
const kBinaryType = /^\s*(bytea|binary|varbinary|blob|tinyblob|mediumblob|longblob|image)\s*(\(\s*[^)]*\))?\s*$/i;

export function isJsonType(dataType: string | null | undefined): boolean {
  return kJsonType.test(dataType ?? '');
}
export function isBinaryType(dataType: string | null | undefined): boolean {
  return kBinaryType.test(dataType ?? '');
}

export class ChangesetModel {
  pkColumns: string[] = [];
  updates = new Map<string, StagedRow>();
  deletes = new Map<string, RowValues>();
  drafts: RowValues[] = [];

  get editable(): boolean {
    return this.pkColumns.length > 0;
  }

  get count(): number {
    return this.updates.size + this.deletes.size + this.drafts.length;
  }

  /** Sets the key columns; every staged change is dropped. */
  setContext(pkColumns: readonly string[]): void {
    this.pkColumns = [...pkColumns];
    this.clear();
  }

  clear(): void {
    this.updates.clear();
    this.deletes.clear();
    this.drafts = [];
  }

  /** The row's key values and key text, or null when the grid is not editable or lacks a key column. */
  private keyOf(row: Row, columns: readonly string[]): { key: string; pk: RowValues } | null {
    if (!this.editable) return null;
    const pk: RowValues = {};
    const values: CellValue[] = [];
    for (const name of this.pkColumns) {
      const index = columns.indexOf(name);
      if (index < 0) return null;
      pk[name] = row[index] ?? null;
      values.push(row[index] ?? null);
    }
    return { key: JSON.stringify(values), pk };
  }

  /** Stages a cell's new value (or unstages it when it equals the loaded one); false when refused. */
  editCell(row: Row, columns: readonly string[], column: string, value: CellValue): boolean {
    const keyed = this.keyOf(row, columns);
    const index = columns.indexOf(column);
    if (keyed === null || index < 0) return false;
    const old = row[index] ?? null;
    const staged = this.updates.get(keyed.key);
    if (sameValue(value, old)) {
      staged?.changes.delete(column);
      if (staged && staged.changes.size === 0) this.updates.delete(keyed.key);
      return true;
    }
    const entry = staged ?? { pk: keyed.pk, changes: new Map() };
    entry.changes.set(column, { old, new: value });
    this.updates.set(keyed.key, entry);
    return true;
  }

  cellValue(row: Row, columns: readonly string[], column: string): { value: CellValue; dirty: boolean } {
    const index = columns.indexOf(column);
    const loaded = index < 0 ? null : (row[index] ?? null);
    const keyed = this.keyOf(row, columns);
    const change = keyed === null ? undefined : this.updates.get(keyed.key)?.changes.get(column);
    return change === undefined ? { value: loaded, dirty: false } : { value: change.new, dirty: true };
  }

  isDeleted(row: Row, columns: readonly string[]): boolean {
    const keyed = this.keyOf(row, columns);
    return keyed !== null && this.deletes.has(keyed.key);
  }

  setDeleted(row: Row, columns: readonly string[], deleted: boolean): boolean {
    const keyed = this.keyOf(row, columns);
    if (keyed === null) return false;
    if (deleted) this.deletes.set(keyed.key, keyed.pk);
    else this.deletes.delete(keyed.key);
    return true;
  }

  markDelete(row: Row, columns: readonly string[]): boolean {
    return this.setDeleted(row, columns, !this.isDeleted(row, columns));
  }

  /** Appends a new row: empty (every column DEFAULT), or the source row's non-key, non-null values. */
  addDraft(columns: readonly string[], source?: Row): void {
    const draft: RowValues = {};
    if (source !== undefined) {
      columns.forEach((name, index) => {
        const value = source[index];
        if (!this.pkColumns.includes(name) && value !== null && value !== undefined) draft[name] = value;
      });
    }
    this.drafts.push(draft);
  }

  removeDraft(index: number): void {
    this.drafts.splice(index, 1);
  }

  /**
   * The changeset to send. `jsonColumns` names the JSON-typed columns (those
   * changed by an update are listed); `binaryColumns` is sent when not empty.
   */
  toChangeset(jsonColumns: readonly string[] = [], binaryColumns: readonly string[] = []): Changeset {
    const updates = [...this.updates.values()].map((staged) => ({
      pk: { ...staged.pk },
      changes: [...staged.changes].map(([column, change]) => ({ column, old: change.old, new: change.new })),
    }));
    const changed = new Set(updates.flatMap((update) => update.changes.map((change) => change.column)));
    const changeset: Changeset = {
      updates,
      deletes: [...this.deletes.values()].map((pk) => ({ pk: { ...pk } })),
      inserts: this.drafts.map((draft) => ({ ...draft })),
      jsonColumns: jsonColumns.filter((column) => changed.has(column)),
    };
    if (binaryColumns.length > 0) changeset.binaryColumns = [...binaryColumns];
    return changeset;
  }
}
