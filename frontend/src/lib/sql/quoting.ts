// Identifier and literal quoting of the SQL the page writes for the user (copies,
// generated queries), per engine.

/** `name` as a quoted identifier of the engine: backticks on MySQL, brackets on SQL Server, else double quotes. */
export function quoteIdentifier(name: string, engine: string | null | undefined): string {
  if (engine === 'mysql') return `\`${name.replaceAll('`', '``')}\``;
  if (engine === 'mssql') return `[${name.replaceAll(']', ']]')}]`;
  return `"${name.replaceAll('"', '""')}"`;
}

/**
 * `text` as a string literal. MySQL reads a backslash in a literal as an escape
 * (unless NO_BACKSLASH_ESCAPES is set), so it is doubled there to keep the text.
 */
export function quoteText(text: string, engine: string | null | undefined): string {
  const escaped = engine === 'mysql' ? text.replaceAll('\\', '\\\\') : text;
  return `'${escaped.replaceAll("'", "''")}'`;
}
