// Where a column's values lead: the table and column of its foreign key.

export interface LinkTarget {
  table: string;
  column: string;
  declared: boolean;
}

/** "orders(id)" or "sales.orders(id)": the final bracketed part is the column, the rest the table. */
export function parseForeignKey(text: string | null | undefined): { table: string; column: string } | null {
  const match = /^(.*)\(([^()]*)\)\s*$/s.exec(text ?? '');
  if (match === null) return null;
  const table = match[1]!.trim();
  const column = match[2]!.trim();
  return table !== '' && column !== '' ? { table, column } : null;
}

export interface StructColumnLike {
  name: string;
  foreignKey?: string | null;
  comment?: string | null;
}

/** Per column name: its link target, and its comment. */
export function columnLinks(columns: readonly StructColumnLike[]): {
  targets: Record<string, LinkTarget>;
  comments: Record<string, string>;
} {
  const targets: Record<string, LinkTarget> = {};
  const comments: Record<string, string> = {};
  for (const column of columns) {
    const target = parseForeignKey(column.foreignKey);
    if (target !== null) targets[column.name] = { ...target, declared: false };
    if (column.comment) comments[column.name] = column.comment;
  }
  return { targets, comments };
}

/** Whether a target table text names this table: its name, or its schema and name. */
export function sameTable(target: string, table: { schema?: string | null; name: string }): boolean {
  return target === table.name || (table.schema != null && target === `${table.schema}.${table.name}`);
}
