// The saved session of a window: its open connections, their layouts and its query
// tabs, as kept in local storage. Saved SQL passes a secret scrubber and parameter
// values with secret-like names are left out; what is read back is checked, and a
// value of any other shape reads as no session.

import { checkedLayout, type EditorLayout, type LayoutNode } from './editorLayout';
import type { ParamValue, QueryTab } from './queryTab';

export const kSessionKey = 'trelvane.session';

/** "trelvane.session" for the window "main", "trelvane.session.<label>" for any other. */
export function sessionKeyFor(label: string): string {
  return label === 'main' ? kSessionKey : `${kSessionKey}.${label}`;
}

export interface SavedConn {
  id: string;
  mainTab: 'data' | 'structure' | 'query';
  activeTabIndex: number;
  layout?: EditorLayout;
}

export interface SavedTab {
  connectionId: string;
  title: string;
  sql: string;
  params?: Record<string, ParamValue>;
  chart?: { spec: unknown; view: string | undefined };
  filePath?: string;
  dirty?: true;
}

export interface SavedSession {
  conns: SavedConn[];
  activeId: string | null;
  tabs: SavedTab[];
}

// A quoted literal: single or double quotes with doubled quotes or backslash escapes, maybe N or E before it.
const kLiteral = String.raw`[NnEe]?(?:'(?:[^'\\]|''|\\[\s\S])*'|"(?:[^"\\]|""|\\[\s\S])*")`;

function maskLiteral(literal: string): string {
  return literal.replace(/^([NnEe]?)(['"])[\s\S]*(['"])$/, '$1$2***$3');
}

const kScrubRules: readonly [RegExp, (...groups: string[]) => string][] = [
  [
    new RegExp(
      String.raw`(sp_password\s*(?:@old\s*=\s*)?)(${kLiteral}|NULL)(\s*,\s*(?:@new\s*=\s*)?)(${kLiteral})`,
      'gi',
    ),
    (_all, head, old, comma, next) =>
      `${head}${/^null$/i.test(old!) ? old : maskLiteral(old!)}${comma}${maskLiteral(next!)}`,
  ],
  [
    new RegExp(String.raw`(sp_addlogin\s*(?:@loginame\s*=\s*)?${kLiteral}\s*,\s*)(${kLiteral})`, 'gi'),
    (_all, head, secret) => `${head}${maskLiteral(secret!)}`,
  ],
  [
    new RegExp(
      String.raw`((?:\bidentified\s+by\s+password|\bidentified(?:\s+with\s+\w+)?\s+by|\b(?:old_)?password(?:\s+for\s+[^\s=('"]+)?|\bsecret|@passwd|@password)\s*=?\s*\(?\s*)(${kLiteral})`,
      'gi',
    ),
    (_all, head, secret) => `${head}${maskLiteral(secret!)}`,
  ],
  [
    /(\bidentified\s+by\s+)([A-Za-z0-9_$#!@%^&*]+)/gi,
    (all, head, word) => (/^password$/i.test(word!) ? all : `${head}***`),
  ],
  [/(\b[A-Za-z][A-Za-z0-9+.-]*:\/\/[^\s:/@'"]+:)([^\s@'"]+)(@)/g, (_all, head, _secret, at) => `${head}***${at}`],
  [
    new RegExp(kLiteral, 'g'),
    (literal) => literal.replace(/(\b(?:password|pwd)\s*=\s*)([^\s;'"]+)/gi, (_inner, head) => `${head}***`),
  ],
];

/** `sql` with passwords, secrets and URL passwords replaced by "***". */
export function scrubSecrets(sql: string): string {
  return kScrubRules.reduce((text, [pattern, replace]) => text.replace(pattern, replace as never), sql);
}

const kSecretParam = /pass|pwd|secret|token|api_?key|private_?key|credential|auth/i;

/** The parameter values whose names do not look like secrets; undefined when none remain. */
export function savedParams(values: Record<string, ParamValue>): Record<string, ParamValue> | undefined {
  const kept = Object.entries(values).filter(([name]) => !kSecretParam.test(name));
  return kept.length > 0 ? Object.fromEntries(kept) : undefined;
}

function sameJson(left: unknown, right: unknown): boolean {
  return JSON.stringify(left ?? null) === JSON.stringify(right ?? null);
}

/** One query tab as the session keeps it. */
export function savedTab(tab: QueryTab): SavedTab {
  const entry: SavedTab = { connectionId: tab.connectionId, title: tab.title, sql: '' };
  const params = savedParams(tab.paramValues ?? {});
  if (params) entry.params = params;
  const chartWanted =
    !tab.chartAuto && (tab.filePath ? !sameJson(tab.chartSpec, tab.savedChart) : tab.chartSpec != null);
  if (chartWanted) entry.chart = { spec: tab.chartSpec ?? null, view: tab.resultView };
  if (tab.filePath) {
    entry.filePath = tab.filePath;
    if (tab.sql === (tab.savedSql ?? '')) return entry;
    entry.dirty = true;
  }
  entry.sql = scrubSecrets(tab.sql);
  return entry;
}

/** A layout with query keys as "q#<index>" and table and operations keys left out. */
export function savedLayout(layout: EditorLayout, queryIds: readonly string[]): EditorLayout {
  const rewrite = (key: string): string | null => {
    if (!key.startsWith('q:')) return null;
    const index = queryIds.indexOf(key.slice(2));
    return index < 0 ? null : `q#${index}`;
  };
  const groups: EditorLayout['groups'] = {};
  for (const [id, group] of Object.entries(layout.groups)) {
    const keep = (keys: readonly string[]) => keys.map(rewrite).filter((key): key is string => key !== null);
    groups[id] = {
      id,
      tabs: keep(group.tabs),
      active: group.active === null ? null : rewrite(group.active),
      mru: keep(group.mru),
    };
  }
  return { root: JSON.parse(JSON.stringify(layout.root)) as LayoutNode, groups, focused: layout.focused };
}

export interface SessionSource {
  conns: readonly { id: string; mainTab: string; layout: EditorLayout | null }[];
  activeId: string | null;
  /** This window's query tabs, in list order. */
  tabs: readonly QueryTab[];
  /** The last synced tabs of detached tab windows. */
  detachedTabs: readonly QueryTab[];
  /** Entries of connections that could not be reopened, kept from an earlier session. */
  kept: { conns: readonly SavedConn[]; tabs: readonly SavedTab[] };
}

export function buildSession(source: SessionSource): SavedSession {
  const openIds = new Set(source.conns.map((conn) => conn.id));
  const conns: SavedConn[] = source.conns.map((conn) => {
    const queryIds = source.tabs.filter((tab) => tab.connectionId === conn.id).map((tab) => tab.id);
    const isTableView = conn.mainTab === 'data' || conn.mainTab === 'structure';
    const saved: SavedConn = {
      id: conn.id,
      mainTab: isTableView ? (conn.mainTab as 'data' | 'structure') : 'query',
      activeTabIndex: isTableView ? -1 : queryIds.indexOf(conn.mainTab),
    };
    if (conn.layout) saved.layout = savedLayout(conn.layout, queryIds);
    return saved;
  });
  const stillClosed = (id: string) => !openIds.has(id);
  return {
    conns: [...conns, ...source.kept.conns.filter((conn) => stillClosed(conn.id))],
    activeId: source.activeId,
    tabs: [
      ...source.tabs.map(savedTab),
      ...source.detachedTabs.map(savedTab),
      ...source.kept.tabs.filter((tab) => stillClosed(tab.connectionId)),
    ],
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function readConn(value: unknown): SavedConn | null {
  if (!isRecord(value) || typeof value.id !== 'string' || value.id === '') return null;
  const mainTab = value.mainTab === 'structure' || value.mainTab === 'query' ? value.mainTab : 'data';
  const index = value.activeTabIndex;
  const conn: SavedConn = {
    id: value.id,
    mainTab,
    activeTabIndex: typeof index === 'number' && Number.isInteger(index) ? index : -1,
  };
  if (value.layout !== undefined) conn.layout = value.layout as EditorLayout;
  return conn;
}

function readParams(value: unknown): Record<string, ParamValue> | undefined {
  if (!isRecord(value)) return undefined;
  const entries = Object.entries(value).filter(
    ([, param]) => isRecord(param) && typeof param.type === 'string' && 'value' in param,
  );
  return entries.length > 0 ? (Object.fromEntries(entries) as Record<string, ParamValue>) : undefined;
}

function readTab(value: unknown): SavedTab | null {
  if (!isRecord(value)) return null;
  const { connectionId, title, sql } = value;
  if (typeof connectionId !== 'string' || typeof title !== 'string' || typeof sql !== 'string') return null;
  const tab: SavedTab = { connectionId, title, sql };
  const params = readParams(value.params);
  if (params) tab.params = params;
  if (isRecord(value.chart)) {
    tab.chart = {
      spec: value.chart.spec ?? null,
      view: typeof value.chart.view === 'string' ? value.chart.view : undefined,
    };
  }
  if (typeof value.filePath === 'string' && value.filePath !== '') tab.filePath = value.filePath;
  if (value.dirty === true) tab.dirty = true;
  return tab;
}

/** The session in `text`, or null when it does not parse or is not a session. Entries of a wrong shape are dropped. */
export function readSession(text: string | null): SavedSession | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(value) || !Array.isArray(value.conns)) return null;
  const conns = value.conns.map(readConn).filter((conn): conn is SavedConn => conn !== null);
  const tabs = Array.isArray(value.tabs) ? value.tabs.map(readTab).filter((tab): tab is SavedTab => tab !== null) : [];
  const activeId = typeof value.activeId === 'string' ? value.activeId : null;
  return { conns, activeId, tabs };
}

/** A saved layout made live: "q#<i>" becomes the i-th restored tab's key; null when the layout is not valid. */
export function restoredLayout(raw: unknown, restoredIds: readonly string[]): EditorLayout | null {
  return checkedLayout(raw, (key) => {
    const match = /^q#(\d+)$/.exec(key);
    const id = match ? restoredIds[Number(match[1])] : undefined;
    return id === undefined ? null : `q:${id}`;
  });
}
