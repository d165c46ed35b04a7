// What travels between a main window and a tab window of its own: one query tab or
// one table tab, and the bounds the tab window last had.

import type { Bounds, TableInfo } from '../bridge/types';
import { finiteBounds } from '../bridge/windowBounds';
import type { QueryTab } from './queryTab';
import { readStoredJson } from './storage';

export const kTabWindowKey = 'trelvane.tabWindow';

export type TabPayload =
  | { kind: 'query'; connId: string; tab: QueryTab }
  | { kind: 'table'; connId: string; table: TableInfo; sub: 'data' | 'structure' };

/** A deep copy; the kept copy of a query tab has no runs. */
export function payloadCopy(payload: TabPayload, kept = false): TabPayload {
  const copy = JSON.parse(JSON.stringify(payload)) as TabPayload;
  if (kept && copy.kind === 'query') {
    copy.tab.runs = [];
    copy.tab.activeRunIndex = 0;
  }
  return copy;
}

/** A payload from another window, or null when it is not one. */
export function readPayload(value: unknown): TabPayload | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.connId !== 'string') return null;
  if (record.kind === 'query') {
    const tab = record.tab as Record<string, unknown> | null;
    if (typeof tab?.id !== 'string' || typeof tab.sql !== 'string' || typeof tab.title !== 'string') return null;
    return payloadCopy(value as TabPayload);
  }
  if (record.kind === 'table') {
    const table = record.table as Record<string, unknown> | null;
    if (typeof table?.name !== 'string') return null;
    return {
      ...(payloadCopy(value as TabPayload) as Extract<TabPayload, { kind: 'table' }>),
      sub: record.sub === 'structure' ? 'structure' : 'data',
    };
  }
  return null;
}

/** The bounds a new tab window opens at: dragged out, around the pointer; else where the last one was. */
export function tabWindowBounds(saved: unknown, point: { x: number; y: number } | null): Bounds | null {
  const last = finiteBounds(saved);
  if (point === null) return last;
  return { width: last?.width ?? 960, height: last?.height ?? 680, x: point.x - 80, y: point.y - 20 };
}

export function savedTabWindowBounds(): unknown {
  return readStoredJson(kTabWindowKey);
}

/** A run still going keeps the tab where it is. */
export function hasRunningRun(tab: QueryTab): boolean {
  return tab.runs.some((run) => {
    const record = run as { running?: unknown; status?: unknown; done?: unknown };
    return record.running === true || record.status === 'running';
  });
}
