// Driver framework: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { Changeset, EnumValues, LooseRecord, TableInfo, TypemapOverride } from '../types';
import { row, kRetried } from './rows';
import type { Rows } from './rows';

export interface DriverApi {
  applyChangeset(id: string, table: TableInfo, changeset: Changeset): Promise<LooseRecord>;
  columnEnums(id: string, table: TableInfo): Promise<Record<string, EnumValues>>;
  incomingForeignKeys(id: string, table: TableInfo): Promise<Rows>;
  previewChangeset(id: string, table: TableInfo, changeset: Changeset): Promise<string[]>;
  referencingCounts(id: string, table: TableInfo, row: LooseRecord, binaryColumns: string[]): Promise<Rows>;
  saveTypemapOverrides(overrides: TypemapOverride[]): Promise<TypemapOverride[]>;
  tablePrimaryKey(id: string, table: TableInfo): Promise<string[]>;
  typemapOverrides(): Promise<TypemapOverride[]>;
}

export const driverRows = {
  applyChangeset: row('apply_changeset', ['id', 'table', 'changeset']),
  columnEnums: row('column_enums', ['id', 'table'], kRetried),
  incomingForeignKeys: row('incoming_foreign_keys', ['id', 'table'], kRetried),
  previewChangeset: row('preview_changeset', ['id', 'table', 'changeset']),
  referencingCounts: row('referencing_counts', ['id', 'table', 'row', 'binaryColumns']),
  saveTypemapOverrides: row('save_typemap_overrides', ['overrides']),
  tablePrimaryKey: row('table_primary_key', ['id', 'table'], kRetried),
  typemapOverrides: row('typemap_overrides', []),
} satisfies RowsFor<DriverApi>;
