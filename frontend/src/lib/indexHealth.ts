// Index health of one table, from its structure and its usage statistics: duplicate, covered and
// unused indexes, and foreign keys without an index; and the fix script put together from the
// statements the back end writes for each finding.

import { keyColumns, type TableStructure } from './structure';

export interface IndexUsage {
  name: string;
  bytes?: number | null;
  scans?: number | null;
  unique: boolean;
  primary: boolean;
  definition?: string | null;
}
export interface TableStats {
  schema?: string | null;
  name: string;
  rows?: number | null;
  totalBytes?: number | null;
  tableBytes?: number | null;
  indexBytes?: number | null;
  deadRows?: number | null;
  lastVacuum?: string | null;
  lastAutovacuum?: string | null;
  lastAnalyze?: string | null;
  lastAutoanalyze?: string | null;
  seqScans?: number | null;
  indexScans?: number | null;
  indexes: IndexUsage[];
}

interface IndexRecord {
  name: string;
  columns: string[];
  primary: boolean;
  unique: boolean;
  shape: string;
  scans: number | null;
}

export type FindingKind = 'unused' | 'duplicate' | 'covered' | 'fk';
export type IndexFix = { kind: 'drop'; index: string } | { kind: 'create'; columns: string[] };

export interface Finding {
  kind: FindingKind;
  message: string;
  fix: IndexFix;
}

const kPlainShape = '|||';

function normalized(column: string): string {
  return column
    .replace(/["`[\]]/g, '')
    .trim()
    .toLowerCase();
}

function isPrimaryName(name: string): boolean {
  const lower = name.toLowerCase();
  return lower.endsWith('pkey') || lower.startsWith('pk_') || lower === 'primary';
}

function indexRecords(structure: TableStructure, stats: TableStats | null): IndexRecord[] {
  const usage = new Map((stats?.indexes ?? []).map((index) => [index.name.toLowerCase(), index]));
  const records = structure.indexes.map((index) => {
    const used = usage.get(index.name.toLowerCase());
    const primary = used?.primary === true || isPrimaryName(index.name);
    const include = (index.include ?? []).map(normalized).join(',');
    return {
      name: index.name,
      columns: index.columns.map(normalized),
      primary,
      unique: index.unique || primary,
      shape: [index.method ?? '', index.kind ?? '', index.predicate ?? '', include].join('|').toLowerCase(),
      scans: used?.scans ?? null,
    };
  });
  const keys = keyColumns(structure);
  if (keys.length > 0 && !records.some((record) => record.primary)) {
    records.push({
      name: '(primary key)',
      columns: keys.map(normalized),
      primary: true,
      unique: true,
      shape: kPlainShape,
      scans: null,
    });
  }
  return records;
}

const sameList = (left: string[], right: string[]) =>
  left.length === right.length && left.every((item, position) => item === right[position]);
const scansOf = (record: IndexRecord) => record.scans ?? -1;

function keepsLater(earlier: IndexRecord, later: IndexRecord): boolean {
  if (later.primary) return true;
  if (later.unique && !earlier.unique) return true;
  return later.unique === earlier.unique && !earlier.primary && scansOf(later) > scansOf(earlier);
}

function duplicates(records: IndexRecord[], reported: Set<string>): Finding[] {
  const findings: Finding[] = [];
  records.forEach((earlier, position) => {
    for (const later of records.slice(position + 1)) {
      if (earlier.shape !== later.shape || !sameList(earlier.columns, later.columns)) continue;
      const [kept, other] = keepsLater(earlier, later) ? [later, earlier] : [earlier, later];
      if (reported.has(other.name) || other.primary || (other.unique && !kept.unique)) continue;
      reported.add(other.name);
      const rule = other.unique ? '; both are unique, so dropping one keeps the rule' : '';
      findings.push({
        kind: 'duplicate',
        message: `${other.name} indexes the same columns as ${kept.name} (${kept.columns.join(', ')})${rule}.`,
        fix: { kind: 'drop', index: other.name },
      });
    }
  });
  return findings;
}

function covered(records: IndexRecord[], reported: Set<string>): Finding[] {
  const plain = records.filter((record) => record.shape === kPlainShape);
  const findings: Finding[] = [];
  for (const record of plain) {
    if (reported.has(record.name) || record.unique) continue;
    const longer = plain.find(
      (other) =>
        other !== record &&
        other.columns.length > record.columns.length &&
        record.columns.every((column, position) => other.columns[position] === column),
    );
    if (!longer) continue;
    reported.add(record.name);
    findings.push({
      kind: 'covered',
      message: `${record.name} (${record.columns.join(', ')}) is covered by ${longer.name} (${longer.columns.join(', ')}), which starts with the same columns.`,
      fix: { kind: 'drop', index: record.name },
    });
  }
  return findings;
}

function unused(records: IndexRecord[], reported: Set<string>): Finding[] {
  return records
    .filter((record) => !reported.has(record.name) && !record.unique && record.scans === 0)
    .map((record) => ({
      kind: 'unused' as const,
      message: `${record.name} hasn't been used to read since the statistics were last reset (on a replica, check there too). It still costs every write.`,
      fix: { kind: 'drop' as const, index: record.name },
    }));
}

function unindexedForeignKeys(structure: TableStructure, records: IndexRecord[]): Finding[] {
  const findings: Finding[] = [];
  for (const key of structure.foreignKeys ?? []) {
    if (key.columns.length === 0) continue;
    const wanted = new Set(key.columns.map(normalized));
    const served = records.some(
      (record) =>
        record.columns.length >= wanted.size &&
        record.columns.slice(0, wanted.size).every((column) => wanted.has(column)),
    );
    if (served) continue;
    const referenced = key.refSchema ? `${key.refSchema}.${key.refTable}` : key.refTable;
    findings.push({
      kind: 'fk',
      message: `The foreign key ${key.name} (${key.columns.join(', ')}) → ${referenced} has no index: deleting or updating a ${referenced} row scans this table, and joins on it can't seek.`,
      fix: { kind: 'create', columns: [...key.columns] },
    });
  }
  return findings;
}

export function indexHealth(structure: TableStructure, stats: TableStats | null): Finding[] {
  const records = indexRecords(structure, stats);
  const reported = new Set<string>();
  return [
    ...duplicates(records, reported),
    ...covered(records, reported),
    ...unused(records, reported),
    ...unindexedForeignKeys(structure, records),
  ];
}

export const kFindingTags: Record<FindingKind, string> = {
  unused: 'unused',
  duplicate: 'duplicate',
  covered: 'covered',
  fk: 'FK without index',
};

const kComments: Record<FindingKind, string> = {
  unused: "-- Drop an index that hasn't been used to read since the statistics were reset",
  duplicate: '-- Drop an index that duplicates another one',
  covered: '-- Drop an index covered by a longer index with the same leading columns',
  fk: '-- Index the columns of a foreign key that has no index',
};

const kEngineNotes: Record<string, string> = {
  postgres:
    "-- CONCURRENTLY doesn't lock writes, and can't run inside a transaction block: run each statement on its own.",
  mssql: '-- ONLINE = ON needs Enterprise, Developer or Azure SQL: remove the WITH clause on other editions.',
  mysql: "-- ALGORITHM=INPLACE, LOCK=NONE keeps the table writable; MySQL refuses the statement where it can't.",
};

/** Foreign-key findings first: the order the fixes are asked for and written in. */
export function fixOrder(findings: Finding[]): Finding[] {
  return [
    ...findings.filter((finding) => finding.kind === 'fk'),
    ...findings.filter((finding) => finding.kind !== 'fk'),
  ];
}

/** The script of `findings` (already in fix order), one statement each from `statements`. */
export function fixScript(engine: string, findings: Finding[], statements: string[]): string {
  const parts = ['-- Index health fixes: review before running.'];
  if (kEngineNotes[engine]) parts.push(kEngineNotes[engine]);
  findings.forEach((finding, position) => parts.push(`${kComments[finding.kind]}\n${statements[position] ?? ''}`));
  return `${parts.join('\n\n')}\n`;
}
