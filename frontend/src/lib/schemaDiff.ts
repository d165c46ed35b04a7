// The Schema diff view's rules that need no window: side labels, selection counts and toggles, the apply
// message, the proposed migration description, its file names, and the guard that keeps only the latest answer.

export interface PlanItemView {
  id: string;
  table: string;
  kind: string;
  action: string;
  summary: string;
  lossy?: string | null;
  manual: boolean;
  selected: boolean;
}

export interface SnapshotView {
  source?: string;
  takenAt?: string;
}

/** "baseline “{source}” ({taken at})"; "baseline file" with nothing loaded. */
export function baselineLabel(snapshot: SnapshotView | null): string {
  if (snapshot === null) return 'baseline file';
  const taken = (snapshot.takenAt ?? '').slice(0, 16).replace('T', ' ');
  return `baseline “${snapshot.source || 'file'}” (${taken})`;
}

export interface SelectionCounts {
  items: number;
  drops: number;
  lossy: number;
  manual: number;
  runnable: number;
}

export function selectionCounts(items: readonly PlanItemView[], selected: ReadonlySet<string>): SelectionCounts {
  const chosen = items.filter((item) => selected.has(item.id));
  return {
    items: chosen.length,
    drops: chosen.filter((item) => item.action === 'drop').length,
    lossy: chosen.filter((item) => !!item.lossy).length,
    manual: chosen.filter((item) => item.manual).length,
    runnable: chosen.filter((item) => !item.manual).length,
  };
}

/** A table's box: clears all its items when all are selected, else selects all of them. */
export function toggleTable(items: readonly PlanItemView[], selected: ReadonlySet<string>, table: string): Set<string> {
  const ids = items.filter((item) => item.table === table).map((item) => item.id);
  const next = new Set(selected);
  const all = ids.every((id) => next.has(id));
  for (const id of ids) {
    if (all) next.delete(id);
    else next.add(id);
  }
  return next;
}

/** The items grouped by table, the tables in the locale's order. */
export function groupByTable(items: readonly PlanItemView[]): { table: string; items: PlanItemView[] }[] {
  const groups = new Map<string, PlanItemView[]>();
  for (const item of items) groups.set(item.table, [...(groups.get(item.table) ?? []), item]);
  return [...groups.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([table, grouped]) => ({ table, items: grouped }));
}

export function applyMessage(counts: SelectionCounts, target: string, transactional: boolean): string {
  const lines = [`Run ${counts.runnable} change(s) on ${target}.`];
  lines.push(
    transactional
      ? 'They run in one transaction: if a step fails, nothing changes.'
      : 'MySQL commits each DDL statement: if a step fails, the steps before it stay applied.',
  );
  if (counts.drops > 0) lines.push(`${counts.drops} of them drop something.`);
  return lines.join('\n');
}

export function proposedDescription(items: readonly PlanItemView[], selected: ReadonlySet<string>): string {
  const chosen = items.filter((item) => selected.has(item.id));
  if (chosen.length === 0) return 'schema change';
  const created = chosen.find((item) => item.kind === 'table' && item.action === 'create');
  if (created) return `create ${created.table}`;
  const tables = new Set(chosen.map((item) => item.table));
  if (tables.size === 1) return `alter ${[...tables][0] ?? ''}`;
  return `schema changes ${tables.size} tables`;
}

/** Lower-case a to z and digits, runs of anything else one "_", at most 60 characters. */
export function migrationSlug(description: string, safe: (name: string, fallback: string) => string): string {
  const slug = description
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '');
  return [...safe(slug, 'schema_change')].slice(0, 60).join('');
}

/** The local date and time as yyyyMMddHHmm. */
export function migrationStamp(now: Date): string {
  const two = (value: number) => String(value).padStart(2, '0');
  return `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}${two(now.getHours())}${two(now.getMinutes())}`;
}

export function migrationPaths(stamp: string, slug: string): { up: string; down: string } {
  return { up: `migrations/V${stamp}__${slug}.sql`, down: `migrations/V${stamp}__${slug}.down.sql` };
}

/** Numbers the calls; an answer counts only while its call is still the latest. */
export function latestOnly(): { begin(): number; isLatest(call: number): boolean } {
  let counter = 0;
  return {
    begin: () => ++counter,
    isLatest: (call) => call === counter,
  };
}
