// The operations views' rules: formats, session filters, the blocking tree, and the top queries' sort,
// share and placeholders.

export interface SessionRow {
  id: string;
  user?: string | null;
  host?: string | null;
  database?: string | null;
  state?: string | null;
  durationSecs?: number | null;
  query?: string | null;
  wait?: string | null;
  blockedBy: string[];
  xactAgeSecs?: number | null;
  application?: string | null;
  client?: string | null;
}

// ------------------------------------------------------------------ formats --

export function secondsText(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return '';
  const whole = Math.floor(seconds);
  if (whole < 60) return `${whole}s`;
  if (whole < 3600) return `${Math.floor(whole / 60)}m ${whole % 60}s`;
  if (whole < 86400) return `${Math.floor(whole / 3600)}h ${Math.floor((whole % 3600) / 60)}m`;
  return `${Math.floor(whole / 86400)}d ${Math.floor((whole % 86400) / 3600)}h`;
}

export function msText(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '';
  if (ms < 1) return `${ms.toFixed(2)} ms`;
  if (ms < 1000) return `${ms < 10 ? ms.toFixed(1) : Math.round(ms).toString()} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
  return `${(ms / 60000).toFixed(1)} min`;
}

export function sizeText(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return '';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value).toString()} ${units[unit]}`;
}

export function countText(count: number | null | undefined): string {
  return count === null || count === undefined ? '' : count.toLocaleString();
}

/** A statement on one line. */
export function oneLine(query: string | null | undefined): string {
  return (query ?? '').replace(/\s+/g, ' ').trim();
}

// ------------------------------------------------------------------ filters --

export type SessionFilter = 'all' | 'active' | 'idleTx' | 'mine';

export function matchesFilter(session: SessionRow, filter: SessionFilter): boolean {
  const state = (session.state ?? '').toLowerCase();
  switch (filter) {
    case 'all':
      return true;
    case 'active':
      return state !== '' && !state.startsWith('idle') && !state.startsWith('sleep') && state !== 'background';
    case 'idleTx':
      return state.startsWith('idle in transaction') || (state.startsWith('sleep') && session.xactAgeSecs != null);
    case 'mine':
      return (session.application ?? '').toLowerCase() === 'pelmar';
  }
}

// ------------------------------------------------------------------ blocking tree --

export interface BlockingEntry {
  session: SessionRow;
  depth: number;
  root: boolean;
  waiters: number;
  cycle: boolean;
  unlisted: string[];
  alsoBlockedBy: string[];
}

export interface BlockingTree {
  entries: BlockingEntry[];
  others: SessionRow[];
  roots: string[];
}

export function blockingTree(sessions: readonly SessionRow[]): BlockingTree {
  const byId = new Map(sessions.map((session) => [session.id, session]));
  const listedBlockers = new Map<string, string[]>();
  const blocks = new Map<string, string[]>();
  for (const session of sessions) {
    const blockers = [...new Set(session.blockedBy)].filter((id) => id !== session.id && byId.has(id));
    listedBlockers.set(session.id, blockers);
  }
  // Who each session blocks, in list order.
  for (const session of sessions) {
    blocks.set(
      session.id,
      sessions.filter((other) => listedBlockers.get(other.id)!.includes(session.id)).map((other) => other.id),
    );
  }
  const involved = (session: SessionRow) => blocks.get(session.id)!.length > 0 || session.blockedBy.length > 0;
  const waiters = (id: string) => {
    const seen = new Set<string>();
    const stack = [...blocks.get(id)!];
    while (stack.length > 0) {
      const next = stack.pop()!;
      if (next === id || seen.has(next)) continue;
      seen.add(next);
      stack.push(...blocks.get(next)!);
    }
    return seen.size;
  };

  const entries: BlockingEntry[] = [];
  const roots: string[] = [];
  const visited = new Set<string>();
  const walk = (session: SessionRow, depth: number, above: string[], root: boolean, cycle: boolean) => {
    visited.add(session.id);
    const entry: BlockingEntry = {
      session,
      depth,
      root,
      waiters: waiters(session.id),
      cycle,
      unlisted: session.blockedBy.filter((id) => id !== session.id && !byId.has(id)),
      alsoBlockedBy: listedBlockers.get(session.id)!.filter((id) => id !== above[above.length - 1]),
    };
    entries.push(entry);
    for (const blockedId of blocks.get(session.id)!) {
      if (blockedId === session.id || above.includes(blockedId)) {
        entry.cycle = true;
        continue;
      }
      if (!visited.has(blockedId)) walk(byId.get(blockedId)!, depth + 1, [...above, session.id], false, cycle);
    }
  };
  for (const session of sessions) {
    if (!involved(session) || visited.has(session.id) || listedBlockers.get(session.id)!.length > 0) continue;
    const isRoot = blocks.get(session.id)!.length > 0;
    if (isRoot) roots.push(session.id);
    walk(session, 0, [], isRoot, false);
  }
  for (const session of sessions) {
    if (!involved(session) || visited.has(session.id)) continue;
    roots.push(session.id);
    walk(session, 0, [], true, true);
  }
  return { entries, others: sessions.filter((session) => !visited.has(session.id)), roots };
}

/** The tree under a filter: whole groups (from each depth-0 entry) that hold a match. */
export function filteredTree(tree: BlockingTree, filter: SessionFilter): BlockingTree {
  if (filter === 'all') return tree;
  const entries: BlockingEntry[] = [];
  let group: BlockingEntry[] = [];
  const flush = () => {
    if (group.some((entry) => matchesFilter(entry.session, filter))) entries.push(...group);
    group = [];
  };
  for (const entry of tree.entries) {
    if (entry.depth === 0) flush();
    group.push(entry);
  }
  flush();
  const kept = new Set(entries.map((entry) => entry.session.id));
  return {
    entries,
    others: tree.others.filter((session) => matchesFilter(session, filter)),
    roots: tree.roots.filter((id) => kept.has(id)),
  };
}

// ------------------------------------------------------------------ top queries --

export interface TopQuery {
  query: string;
  calls?: number | null;
  totalMs?: number | null;
  meanMs?: number | null;
  rows?: number | null;
  database?: string | null;
  user?: string | null;
}

export type TopSort = 'totalMs' | 'meanMs' | 'calls' | 'rows';

export function sortedQueries(queries: readonly TopQuery[], by: TopSort): TopQuery[] {
  const value = (query: TopQuery) => query[by] ?? -1;
  return queries
    .map((query, index) => ({ query, index }))
    .sort((a, b) => value(b.query) - value(a.query) || a.index - b.index)
    .map(({ query }) => query);
}

/** The statement's share of the total time, rounded, or '' when it can't be told. */
export function shareText(query: TopQuery, all: readonly TopQuery[]): string {
  const sum = all.reduce((total, entry) => total + (entry.totalMs ?? 0), 0);
  if (sum <= 0 || query.totalMs === null || query.totalMs === undefined) return '';
  return `${Math.round((query.totalMs / sum) * 100)}%`;
}

export function hasPlaceholders(query: string, engine: string): boolean {
  if (engine === 'postgres') return /\$\d/.test(query);
  if (engine !== 'mysql') return false;
  let quoted = false;
  for (const char of query) {
    if (char === "'") quoted = !quoted;
    else if (char === '?' && !quoted) return true;
  }
  return false;
}

/** What Explain sends for a top query. */
export function explainSql(query: string, engine: string): string {
  return engine === 'postgres' && hasPlaceholders(query, engine) ? `EXPLAIN (GENERIC_PLAN) ${query}` : query;
}

/** The explain error with the hint that fits the statement. */
export function explainErrorText(error: string, query: string, engine: string): string {
  if (engine === 'postgres' && /generic_plan/i.test(error)) {
    return `${error}\n\nPlanning a statement with $1-style placeholders needs PostgreSQL 16 or later. Open it in the editor and fill in values instead.`;
  }
  if (hasPlaceholders(query, engine)) {
    return `${error}\n\nThis is a normalized statement (its values are placeholders). Open it in the editor, fill in values, then Explain.`;
  }
  return error;
}

export function openedQuerySql(query: string, engine: string): string {
  const head = hasPlaceholders(query, engine)
    ? '-- From Top queries: a normalized statement, fill in the placeholders before running it'
    : '-- From Top queries';
  return `${head}\n${query.trim()}`;
}
