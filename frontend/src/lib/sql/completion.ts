// The schema that the editor completes from, and the columns of the tables a
// statement names.

export interface TableColumns {
  schema?: string | null;
  table: string;
  columns: string[];
}

export type CompletionSchema = Record<string, string[]>;

function defaultSchemaOf(engine: string): string | null {
  if (engine === 'postgres') return 'public';
  if (engine === 'mssql') return 'dbo';
  return null;
}

/**
 * "table" and "schema.table" map to the columns; tables of the default schema, and
 * tables whose name exists in only one schema, are also reached by the bare name.
 */
export function completionSchema(tables: readonly TableColumns[], engine: string): CompletionSchema {
  const schema: CompletionSchema = {};
  const defaultSchema = defaultSchemaOf(engine);
  const schemasByName = new Map<string, number>();
  for (const table of tables) schemasByName.set(table.table, (schemasByName.get(table.table) ?? 0) + 1);
  for (const table of tables) {
    const columns = [...table.columns];
    if (!table.schema) {
      schema[table.table] = columns;
      continue;
    }
    schema[`${table.schema}.${table.table}`] = columns;
    if (table.schema === defaultSchema || schemasByName.get(table.table) === 1) schema[table.table] ??= columns;
  }
  return schema;
}

function unquote(name: string): string {
  return name.replace(/^["`[]|["`\]]$/g, '');
}

const kNamePart = String.raw`(?:"[^"]+"|\x60[^\x60]+\x60|\[[^\]]+\]|[\p{L}_][\p{L}\p{N}_$]*)`;
const kTableAfter = new RegExp(
  String.raw`\b(?:from|join|straight_join|update|insert\s+into)\s+(${kNamePart}(?:\s*\.\s*${kNamePart}){0,2})`,
  'giu',
);

/** The tables named after FROM, JOIN, STRAIGHT_JOIN, UPDATE or INSERT INTO, as their last two name parts, lower case. */
export function tablesInStatement(statement: string): string[] {
  const names: string[] = [];
  for (const match of statement.matchAll(kTableAfter)) {
    const parts = (match[1] as string).split(/\s*\.\s*/).map(unquote);
    const name = parts.slice(-2).join('.').toLowerCase();
    if (!names.includes(name)) names.push(name);
  }
  return names;
}

/** Each column of the statement's tables once per table, with the table it belongs to. */
export function statementColumns(statement: string, schema: CompletionSchema): { column: string; table: string }[] {
  const lowered = new Map(Object.entries(schema).map(([key, columns]) => [key.toLowerCase(), { key, columns }]));
  const knownSchemas = new Set(
    Object.keys(schema)
      .filter((key) => key.includes('.'))
      .map((key) => key.split('.')[0]?.toLowerCase()),
  );
  const found: { column: string; table: string }[] = [];
  for (const name of tablesInStatement(statement)) {
    let entry = lowered.get(name);
    const [qualifier, bare] = name.includes('.') ? name.split('.') : [null, name];
    if (!entry && qualifier !== null && !knownSchemas.has(qualifier) && bare) entry = lowered.get(bare);
    if (!entry) continue;
    const table = entry.key;
    for (const column of new Set(entry.columns)) found.push({ column, table });
  }
  return found;
}
