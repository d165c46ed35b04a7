// The table map as the back end sends it, and the rules every rendering of it shares.

export interface MapLane {
  id: string;
  label: string;
  icon: string;
}

export type TableStatus = 'in_use' | 'empty' | 'legacy' | 'issue';

export interface MapTable {
  node: string;
  schema?: string | null;
  name: string;
  lane: string;
  status: TableStatus | string;
  icon: string;
  note: string;
  rows?: number | null;
}

export interface MapRoutine {
  node: string;
  name: string;
  note: string;
  reads: string[];
  writes: string[];
}

export interface MapEvidence {
  detail: string;
  fromColumns: string[];
  toColumns: string[];
}

export interface MapLink {
  id: string;
  from: string;
  to: string;
  label: string;
  edge: unknown;
  strength: string | null;
  evidence: MapEvidence[];
}

export interface MapFinding {
  severity: 'info' | 'warn' | string;
  text: string;
}

export interface MapStep {
  title: string;
  text: string;
  warn: boolean;
  tables: string[];
  links: string[];
  routines: string[];
}

export interface StoryMap {
  title: string;
  question: string;
  summary: string;
  lanes: MapLane[];
  tables: MapTable[];
  routines: MapRoutine[];
  links: MapLink[];
  findings: MapFinding[];
  steps: MapStep[];
  createdAt: string;
  follow?: string | null;
}

export interface StoryFile {
  current: StoryMap;
  history: StoryMap[];
}

export interface MapSummary {
  id: string;
  title: string;
  question: string;
  tables: number;
  steps: number;
  updatedAt: string;
}

export function isGuess(link: MapLink): boolean {
  return link.edge === null || link.edge === undefined || link.strength === null || link.strength === 'assumed';
}

const kStrengthLabels: Readonly<Record<string, string>> = {
  proven: 'Proven: foreign key or code',
  observed: 'Observed: statistics, history or a check',
  claim: 'Claim: declared by you',
  assumed: 'Assumed: naming only (verify it)',
};

export function strengthLabel(strength: string | null): string {
  return (strength && kStrengthLabels[strength]) || 'Guess: no evidence in the database';
}

const kStatusLabels: Readonly<Record<string, string>> = {
  in_use: 'In use',
  empty: 'Empty',
  legacy: 'Older / legacy',
  issue: 'Has an issue',
};

export function statusLabel(status: string): string {
  return kStatusLabels[status] ?? status;
}

/** A text cut to `max` characters, "…" taking the last place when cut. */
export function cut(text: string, max: number): string {
  const chars = [...text];
  return chars.length <= max ? text : `${chars.slice(0, max - 1).join('')}…`;
}

/** The name of a node: a table's, else a routine's, else the id itself. */
export function nodeName(map: StoryMap, node: string): string {
  return (
    map.tables.find((table) => table.node === node)?.name ??
    map.routines.find((routine) => routine.node === node)?.name ??
    node
  );
}

/** Where following a real record starts: the map's choice, else the first step's first table, else the first table. */
export function followStartTable(map: StoryMap): string | null {
  return map.follow || map.steps[0]?.tables[0] || map.tables[0]?.node || null;
}

/** Reads a map from an answer, filling absent lists so that the renderings need no guards. */
export function asStoryMap(value: unknown): StoryMap {
  const raw = (value ?? {}) as Partial<StoryMap>;
  return {
    title: raw.title ?? '',
    question: raw.question ?? '',
    summary: raw.summary ?? '',
    lanes: raw.lanes ?? [],
    tables: raw.tables ?? [],
    routines: (raw.routines ?? []).map((routine) => ({
      ...routine,
      reads: routine.reads ?? [],
      writes: routine.writes ?? [],
    })),
    links: (raw.links ?? []).map((link) => ({ ...link, evidence: link.evidence ?? [] })),
    findings: raw.findings ?? [],
    steps: (raw.steps ?? []).map((step) => ({
      ...step,
      tables: step.tables ?? [],
      links: step.links ?? [],
      routines: step.routines ?? [],
    })),
    createdAt: raw.createdAt ?? '',
    follow: raw.follow ?? null,
  };
}

export function asStoryFile(value: unknown): StoryFile {
  const raw = (value ?? {}) as { current?: unknown; history?: unknown[] };
  return { current: asStoryMap(raw.current), history: (raw.history ?? []).map(asStoryMap) };
}

/** The second line of a table card: its rows, and whether it is older or has an issue. */
// A table never analysed carries the estimate -1: no estimate at all.
function knownRows(table: MapTable): number | null {
  return typeof table.rows === 'number' && table.rows >= 0 ? table.rows : null;
}

export function cardLine(table: MapTable): string {
  const known = knownRows(table);
  const rows =
    table.status === 'empty'
      ? 'empty'
      : known === null
        ? 'rows unknown'
        : `~${known.toLocaleString('en-US')} ${known === 1 ? 'row' : 'rows'}`;
  const tail = table.status === 'legacy' ? ' · older' : table.status === 'issue' ? ' · issue' : '';
  return rows + tail;
}

export function cardTooltip(table: MapTable): string {
  const name = table.schema ? `${table.schema}.${table.name}` : table.name;
  return table.note ? `${name} — ${table.note}` : name;
}

/** The rows of a table as the inspector words them. */
export function rowsText(table: MapTable): string {
  if (table.status === 'empty') return 'no rows';
  const known = knownRows(table);
  return known === null ? 'rows unknown' : `~${known.toLocaleString('en-US')} rows`;
}
