// The schema sidebar's model: table keys, labels, the filtered and sectioned lists
// of tables and code objects. Pure functions of the catalog records.

import type { TableInfo } from '../bridge/types';

export interface CodeObject {
  kind: string;
  schema?: string | null;
  name: string;
  signature?: string | null;
  id?: unknown;
}

/** "{schema}.{name}", the schema empty when the engine has none. */
export function tableKey(table: Pick<TableInfo, 'schema' | 'name'>): string {
  return `${table.schema ?? ''}.${table.name}`;
}

/** "{schema}.{name}", or the name alone when it has no schema. */
export function qualifiedTable(table: { schema?: string | null; name: string }): string {
  return table.schema ? `${table.schema}.${table.name}` : table.name;
}

/** The name, qualified unless the schema is absent or "public". */
export function tableLabel(table: { schema?: string | null; name: string }): string {
  return table.schema && table.schema !== 'public' ? `${table.schema}.${table.name}` : table.name;
}

/** "{schema}.{name}", the name alone for no schema, "public" or "dbo". */
export function objectDisplayName(object: Pick<CodeObject, 'schema' | 'name'>): string {
  const schema = object.schema;
  return schema && schema !== 'public' && schema !== 'dbo' ? `${schema}.${object.name}` : object.name;
}

/** A routine as the sidebar and the palette name it. */
export function routineDisplayName(object: CodeObject): string {
  const qualified = objectDisplayName(object);
  return object.signature ? `${qualified}(${object.signature})` : qualified;
}

const kTableKinds = new Set(['table', 'partitionedTable', 'foreignTable']);

export function isTableKind(kind: string | undefined | null): boolean {
  return !kind || kTableKinds.has(kind);
}

export interface TableSections {
  pinned: TableInfo[];
  tables: TableInfo[];
  views: TableInfo[];
}

/**
 * Tables whose name holds the filter (any case) and, with a schema chosen, of that
 * schema; pinned ones first in pinning order, the rest in catalog order.
 */
export function tableSections(
  tables: readonly TableInfo[],
  filter: string,
  schema: string | null,
  pinnedKeys: readonly string[],
): TableSections {
  const needle = filter.toLowerCase();
  const passing = tables.filter(
    (table) => table.name.toLowerCase().includes(needle) && (schema === null || (table.schema ?? '') === schema),
  );
  const pinnedSet = new Set(pinnedKeys);
  const byKey = new Map(passing.map((table) => [tableKey(table), table]));
  const pinned = pinnedKeys.map((key) => byKey.get(key)).filter((table): table is TableInfo => table !== undefined);
  const rest = passing.filter((table) => !pinnedSet.has(tableKey(table)));
  return {
    pinned,
    tables: rest.filter((table) => isTableKind(table.kind)),
    views: rest.filter((table) => !isTableKind(table.kind)),
  };
}

export const kObjectSections: readonly (readonly [string, string])[] = [
  ['function', 'Functions'],
  ['procedure', 'Procedures'],
  ['trigger', 'Triggers'],
  ['sequence', 'Sequences'],
  ['type', 'Types'],
  ['event', 'Events'],
  ['synonym', 'Synonyms'],
];

export interface ObjectSection {
  kind: string;
  title: string;
  items: CodeObject[];
}

/** Code objects by kind, only sections with items; plain function names stand in when there are no objects. */
export function objectSections(
  objects: readonly CodeObject[],
  functionNames: readonly string[],
  filter: string,
  schema: string | null,
): ObjectSection[] {
  const needle = filter.toLowerCase();
  const source: CodeObject[] =
    objects.length > 0 ? [...objects] : functionNames.map((name) => ({ kind: 'function', name }));
  const passes = (object: CodeObject): boolean =>
    `${object.schema ?? ''}.${object.name}`.toLowerCase().includes(needle) &&
    (schema === null || !object.schema || object.schema === schema);
  return kObjectSections
    .map(([kind, title]) => ({ kind, title, items: source.filter((object) => object.kind === kind && passes(object)) }))
    .filter((section) => section.items.length > 0);
}

/** The schemas of the tables, sorted; the schema choice shows only with more than one. */
export function schemaNames(tables: readonly TableInfo[]): string[] {
  return [...new Set(tables.map((table) => table.schema ?? '').filter((schema) => schema !== ''))].sort();
}

export type SidebarRow =
  | { type: 'heading'; section: string; title: string; count: number; collapsible: boolean; open: boolean }
  | { type: 'table'; table: TableInfo; key: string; pinned: boolean }
  | { type: 'empty'; text: string }
  | { type: 'object'; object: CodeObject; section: string };

/**
 * The visible rows of the tree, flat, so that the list can draw only the rows in
 * view. Collapsed sections keep their heading and drop their rows.
 */
export function sidebarRows(
  sections: TableSections,
  objects: readonly ObjectSection[],
  collapsed: ReadonlySet<string>,
): SidebarRow[] {
  const rows: SidebarRow[] = [];
  const tableRows = (list: readonly TableInfo[], pinned: boolean): void => {
    for (const table of list) rows.push({ type: 'table', table, key: tableKey(table), pinned });
  };
  if (sections.pinned.length > 0) {
    rows.push({
      type: 'heading',
      section: 'pinned',
      title: 'Pinned',
      count: sections.pinned.length,
      collapsible: false,
      open: true,
    });
    tableRows(sections.pinned, true);
  }
  const tablesOpen = !collapsed.has('tables');
  rows.push({
    type: 'heading',
    section: 'tables',
    title: 'Tables',
    count: sections.tables.length,
    collapsible: true,
    open: tablesOpen,
  });
  const none = sections.pinned.length + sections.tables.length + sections.views.length === 0;
  if (tablesOpen) {
    if (none) rows.push({ type: 'empty', text: 'No tables' });
    tableRows(sections.tables, false);
  }
  if (sections.views.length > 0) {
    const open = !collapsed.has('views');
    rows.push({
      type: 'heading',
      section: 'views',
      title: 'Views',
      count: sections.views.length,
      collapsible: true,
      open,
    });
    if (open) tableRows(sections.views, false);
  }
  for (const section of objects) {
    const open = !collapsed.has(section.kind);
    rows.push({
      type: 'heading',
      section: section.kind,
      title: section.title,
      count: section.items.length,
      collapsible: true,
      open,
    });
    if (open) for (const object of section.items) rows.push({ type: 'object', object, section: section.kind });
  }
  return rows;
}

/** The rows a scrolled list draws: those in view plus `overscan` on either side. */
export function visibleWindow(
  total: number,
  rowHeight: number,
  scrollTop: number,
  viewHeight: number,
  overscan = 8,
): { start: number; end: number } {
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const start = Math.max(0, first - overscan);
  const end = Math.min(total, first + Math.ceil(Math.max(0, viewHeight) / rowHeight) + overscan);
  return { start, end: Math.max(start, end) };
}
