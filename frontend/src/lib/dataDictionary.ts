// The data dictionary of a connection: every table and view with its facts, comment, columns and indexes, as one
// Markdown or HTML document. A pure writer; reading the structures and saving the file are the sidebar's.

import { qualifiedTable, tableKey } from './schemaTree';
import { abbreviateCount, formatBytes, kindLabel, type TableStructure } from './structure';

export interface DictionaryTable {
  table: { schema?: string | null; name: string; kind?: string };
  structure: TableStructure | null;
}

export interface TableFacts {
  rowEstimate?: number | null;
  sizeBytes?: number | null;
  partitions?: number | null;
}

export interface DictionaryInput {
  connection: string;
  tables: readonly DictionaryTable[];
  format: 'markdown' | 'html';
  details: Readonly<Record<string, TableFacts | undefined>>;
}

/** "≈ {n} rows"; nothing for an unknown or negative estimate. */
export function rowEstimateText(rows: number | null | undefined): string {
  if (typeof rows !== 'number' || !Number.isFinite(rows) || rows < 0) return '';
  return `≈ ${abbreviateCount(rows)} ${rows === 1 ? 'row' : 'rows'}`;
}

export function sizeText(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  return formatBytes(bytes);
}

export function anchorOf(name: string): string {
  const anchor = name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return anchor === '' ? 'table' : anchor;
}

function factsLine(entry: DictionaryTable, details: DictionaryInput['details']): string {
  const facts = details[tableKey(entry.table)] ?? {};
  const parts = [kindLabel(entry.table.kind)];
  if (typeof facts.partitions === 'number' && facts.partitions > 0) parts.push(`${facts.partitions} partitions`);
  const rows = rowEstimateText(facts.rowEstimate);
  if (rows) parts.push(rows);
  const size = sizeText(facts.sizeBytes);
  if (size) parts.push(size);
  return parts.join(' · ');
}

function md(text: string | null | undefined): string {
  return (text ?? '').replace(/\\/g, '\\\\').replace(/\|/g, '\\|').replace(/\r?\n/g, '<br>');
}

function html(text: string | null | undefined): string {
  return (text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function sorted(tables: readonly DictionaryTable[]): DictionaryTable[] {
  return [...tables].sort((a, b) => qualifiedTable(a.table).localeCompare(qualifiedTable(b.table)));
}

function markdown(input: DictionaryInput): string {
  const tables = sorted(input.tables);
  const lines = [`# Data dictionary: ${md(input.connection)}`, '', `${tables.length} tables and views.`, ''];
  for (const entry of tables)
    lines.push(`- [${md(qualifiedTable(entry.table))}](#${anchorOf(qualifiedTable(entry.table))})`);
  for (const entry of tables) {
    lines.push('', `## ${md(qualifiedTable(entry.table))}`, '', `*${factsLine(entry, input.details)}*`, '');
    const structure = entry.structure;
    if (!structure) {
      lines.push("_The structure couldn't be read._");
      continue;
    }
    if (structure.comment) lines.push(md(structure.comment), '');
    lines.push('| Column | Type | Null | Default | Key | References | Comment |', '|---|---|---|---|---|---|---|');
    for (const column of structure.columns) {
      const cells = [
        column.name,
        column.dataType,
        column.nullable ? 'yes' : 'no',
        column.default ?? '',
        column.isPk ? 'PK' : '',
        column.foreignKey ?? '',
        column.comment ?? '',
      ];
      lines.push(`| ${cells.map(md).join(' | ')} |`);
    }
    if (structure.indexes.length > 0) {
      lines.push('', 'Indexes:', '');
      for (const index of structure.indexes)
        lines.push(`- ${md(index.name)}${index.unique ? ' (unique)' : ''}: ${index.columns.map(md).join(', ')}`);
    }
  }
  return `${lines.join('\n')}\n`;
}

const kStyle = `body{font:14px/1.5 system-ui,sans-serif;max-width:1100px;margin:2em auto;padding:0 1em;color:#1d2330;background:#fff}
table{border-collapse:collapse;width:100%;margin:.5em 0}th,td{border:1px solid #d5d9e2;padding:4px 8px;text-align:left;vertical-align:top}
th{background:#f2f4f8}code{font:12.5px ui-monospace,monospace}.facts{color:#5b6375;font-style:italic}.toc{columns:2}
@media (prefers-color-scheme: dark){body{color:#e3e6ee;background:#14171e}th,td{border-color:#363c4a}th{background:#1e222c}.facts{color:#9aa3b5}a{color:#8ab4ff}}`;

function htmlDocument(input: DictionaryInput): string {
  const tables = sorted(input.tables);
  const title = `Data dictionary: ${html(input.connection)}`;
  const out = [
    '<!DOCTYPE html>',
    '<html lang="en">',
    '<head>',
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    `<title>${title}</title>`,
    `<style>${kStyle}</style>`,
    '</head>',
    '<body>',
    `<h1>${title}</h1>`,
    `<p>${tables.length} tables and views.</p>`,
    '<ul class="toc">',
    ...tables.map(
      (entry) =>
        `<li><a href="#${anchorOf(qualifiedTable(entry.table))}">${html(qualifiedTable(entry.table))}</a></li>`,
    ),
    '</ul>',
  ];
  for (const entry of tables) {
    const name = qualifiedTable(entry.table);
    out.push(`<section id="${anchorOf(name)}">`, `<h2>${html(name)}</h2>`);
    out.push(`<p class="facts">${html(factsLine(entry, input.details))}</p>`);
    const structure = entry.structure;
    if (!structure) {
      out.push("<p><em>The structure couldn't be read.</em></p>", '</section>');
      continue;
    }
    if (structure.comment) out.push(`<p class="comment">${html(structure.comment)}</p>`);
    out.push(
      '<table>',
      '<thead><tr><th>Column</th><th>Type</th><th>Null</th><th>Default</th><th>Key</th><th>References</th><th>Comment</th></tr></thead>',
      '<tbody>',
    );
    for (const column of structure.columns) {
      const defaultCell = column.default ? `<code>${html(column.default)}</code>` : '';
      out.push(
        `<tr><td><code>${html(column.name)}</code></td><td><code>${html(column.dataType)}</code></td>` +
          `<td>${column.nullable ? 'yes' : 'no'}</td><td>${defaultCell}</td><td>${column.isPk ? 'PK' : ''}</td>` +
          `<td>${html(column.foreignKey)}</td><td>${html(column.comment)}</td></tr>`,
      );
    }
    out.push('</tbody>', '</table>');
    if (structure.indexes.length > 0) {
      out.push('<p>Indexes:</p>', '<ul>');
      for (const index of structure.indexes)
        out.push(
          `<li><code>${html(index.name)}</code>${index.unique ? ' (unique)' : ''}: ${index.columns.map(html).join(', ')}</li>`,
        );
      out.push('</ul>');
    }
    out.push('</section>');
  }
  out.push('</body>', '</html>');
  return `${out.join('\n')}\n`;
}

export function dataDictionary(input: DictionaryInput): string {
  return input.format === 'html' ? htmlDocument(input) : markdown(input);
}
