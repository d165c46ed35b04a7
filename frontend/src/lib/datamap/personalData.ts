// One person's data and the personal-data scan as plain values: the form's start record, the report's texts and
// files, the deletion plan's parameters and the columns a hide adds to the assistant profile.

import type { AssistantProfile } from '../../bridge/commands';
import { addRedactNames } from '../assistantProfile';
import { nodeLabel } from './nodeIds';

export type KeyValue = string | number;

export interface SubjectStart {
  table: string;
  key: [string, KeyValue][];
}

export interface SubjectTable {
  node: string;
  count: number;
  capped: boolean;
  path: string[];
  onDelete?: string | null;
  piiColumns: [string, string][];
}

/** A table of the person's the deletion plan leaves, with the sentence the plan's comment gives. */
export interface HeldTable {
  node: string;
  reason: string;
}

export interface SubjectReport {
  tables: SubjectTable[];
  notChecked: string[];
  generatedAt: string;
  heldBack: HeldTable[];
}

export interface PiiFinding {
  table: string;
  column: string;
  category: string;
  confidence: string;
  reason: string;
}

/** Node ids to labels; the graph's own names when it has the node. */
export type LabelOf = (node: string) => string;

export const kCappedText = '100,000+';

/** A typed key value: an optional minus and digits only is a number (0042 is 42), anything else text. */
export function subjectValue(typed: string): KeyValue {
  const value = typed.trim();
  return /^-?\d+$/.test(value) ? Number(value) : value;
}

export function subjectStart(table: string, column: string, typed: string): SubjectStart {
  return { table, key: [[column, subjectValue(typed)]] };
}

export function subjectLabel(tableLabel: string, column: string, typed: string): string {
  return `${tableLabel} ${column} = ${typed.trim()}`;
}

export function countText(table: Pick<SubjectTable, 'count' | 'capped'>): string {
  return table.capped ? kCappedText : table.count.toLocaleString('en-US');
}

/** The two ends of a link id "e:{from}>{to}|{columns}"; node ids never hold a bare ">" or "|". */
export function edgeEnds(edge: string): [string, string] | null {
  if (!edge.startsWith('e:')) return null;
  const bar = edge.indexOf('|');
  const body = edge.slice(2, bar < 0 ? undefined : bar);
  const gt = body.indexOf('>');
  if (gt <= 0 || gt === body.length - 1) return null;
  return [body.slice(0, gt), body.slice(gt + 1)];
}

export function pathText(path: readonly string[], labelOf: LabelOf): string {
  return path.map((edge) => labelOf(edgeEnds(edge)?.[0] ?? edge)).join(' → ');
}

export function heldCount(report: SubjectReport): number {
  return report.tables.filter((table) => table.count > 0 || table.capped).length;
}

export function heldText(report: SubjectReport): string {
  const n = heldCount(report);
  return n === 1 ? '1 table holds rows of this person.' : `${n} tables hold rows of this person.`;
}

/** Per table the deletion plan leaves, why. */
export function heldBackReasons(report: SubjectReport): Map<string, string> {
  return new Map(report.heldBack.map((held) => [held.node, held.reason]));
}

function personalData(table: SubjectTable): string[] {
  return table.piiColumns.map(([column, category]) => `${column} (${category})`);
}

export interface ReportRow {
  table: string;
  rows: string;
  path: string;
  personalData: string[];
  onDelete: string | null;
}

export function reportRows(report: SubjectReport, labelOf: LabelOf): ReportRow[] {
  return report.tables.map((table) => ({
    table: labelOf(table.node),
    rows: countText(table),
    path: pathText(table.path, labelOf),
    personalData: personalData(table),
    onDelete: table.onDelete ?? null,
  }));
}

export function reportJson(report: SubjectReport, labelOf: LabelOf): string {
  const record = {
    tables: reportRows(report, labelOf),
    notChecked: report.notChecked,
    generatedAt: report.generatedAt,
  };
  return JSON.stringify(record, null, 2);
}

// A "|" inside a cell would split the Markdown table's row.
function cell(text: string): string {
  return text.replace(/\|/g, '\\|').replace(/[\r\n]+/g, ' ');
}

export function reportMarkdown(report: SubjectReport, label: string, labelOf: LabelOf): string {
  const lines = [
    `# Personal data: ${label}`,
    '',
    `Generated ${report.generatedAt}. Counts only; data outside the database (files, logs, other systems) isn't covered.`,
    '',
    '| Table | Rows | Path | Personal data | On delete |',
    '|---|---|---|---|---|',
  ];
  for (const row of reportRows(report, labelOf)) {
    const cells = [row.table, row.rows, row.path || '(the subject)', row.personalData.join(', '), row.onDelete ?? ''];
    lines.push(`| ${cells.map(cell).join(' | ')} |`);
  }
  lines.push('');
  if (report.notChecked.length > 0) {
    lines.push('## Not checked', '', ...report.notChecked.map((item) => `- ${item}`));
  }
  lines.push('');
  return lines.join('\n');
}

export function reportFileName(label: string): string {
  return `personal-data ${label}`;
}

export function planParamName(column: string): string {
  return `subject_${column.replace(/[^A-Za-z0-9_]/gu, '_')}`;
}

// As the plan names them: columns that would read the same ("店舗ID" and
// "会員ID" both subject___ID) each get their place in the key.
export function planParamNames(columns: readonly string[]): string[] {
  const names = columns.map(planParamName);
  columns.forEach((column, i) => {
    const base = names[i];
    const shared = names.filter((name) => name === base).length > 1 || columns.filter((c) => c === column).length > 1;
    if (!shared) return;
    columns.forEach((other, j) => {
      if (names[j] === base) names[j] = `${planParamName(other)}_${j + 1}`;
    });
  });
  return names;
}

export function planParams(start: SubjectStart): Record<string, { type: string; value: string }> {
  const params: Record<string, { type: string; value: string }> = {};
  const names = planParamNames(start.key.map(([column]) => column));
  start.key.forEach(([column, value], i) => {
    params[names[i] ?? planParamName(column)] = { type: 'auto', value: String(value) };
  });
  return params;
}

const kCategoryLabels: Readonly<Record<string, string>> = {
  email: 'email',
  phone: 'phone',
  card_number: 'card number',
  iban: 'IBAN',
  national_id: 'national id',
  ip_address: 'IP address',
  postal_address: 'postal address',
  person_name: 'person name',
  date_of_birth: 'date of birth',
};

export function categoryLabel(category: string): string {
  return kCategoryLabels[category] ?? category;
}

export interface FindingGroup {
  table: string;
  findings: PiiFinding[];
}

export function groupByTable(findings: readonly PiiFinding[]): FindingGroup[] {
  const groups = new Map<string, PiiFinding[]>();
  for (const finding of findings) {
    const group = groups.get(finding.table);
    if (group) group.push(finding);
    else groups.set(finding.table, [finding]);
  }
  return [...groups].map(([table, list]) => ({ table, findings: list }));
}

export function findingKey(finding: Pick<PiiFinding, 'table' | 'column'>): string {
  return `${finding.table}\u0000${finding.column}`;
}

export interface HidePlan {
  before: string[];
  added: string[];
  profile: AssistantProfile;
}

/** The profile with the ticked column names added to its hidden list; `added` is empty when nothing changes. */
export function hidePlan(current: AssistantProfile, columns: readonly string[]): HidePlan {
  const profile = JSON.parse(JSON.stringify(current)) as AssistantProfile;
  const before = [...profile.redact];
  const added = addRedactNames(profile, columns);
  return { before, added, profile };
}

/** Labels of node ids from the graph's nodes, falling back to the id's own label. */
export function labelsFrom(nodes: ReadonlyArray<{ id: string; name: string }>): LabelOf {
  const names = new Map(nodes.map((node) => [node.id, node.name]));
  return (id) => names.get(id) ?? nodeLabel(id);
}

/** Up to `max` texts joined by ", ", then " … +{rest}". */
export function joinShort(texts: readonly string[], max: number): string {
  const shown = texts.slice(0, max).join(', ');
  return texts.length > max ? `${shown} … +${texts.length - max}` : shown;
}
