// The run operations of query tabs: statements are sent one after another, their
// results stream in through the back end's query events, and every finished run
// is added to the history. The tab records themselves belong to the tab store;
// this store keeps only the bookkeeping of runs in flight.

import { defineStore } from 'pinia';
import { markRaw, reactive } from 'vue';
import { api, errorText, listen, type DbErrorFields } from '../bridge/commands';
import { changesSchema, transactionEffect } from '../lib/sql/effects';
import { resolveForRun, type HeaderParam, type ParamValue, type RunParam } from '../lib/sql/params';
import { useConnectionsStore } from './connections';
import { useToastStore } from './toast';

/** Rows kept per result set; the rest are counted by the back end and dropped here. */
export const kRowCap = 10_000;

export interface ColumnBrief {
  name: string;
  dataType?: string | null;
}

/** One result set of one statement; a statement with several result sets gives several runs. */
export interface QueryRun {
  queryId: string;
  sql: string;
  offset?: number;
  params?: RunParam[];
  status: 'running' | 'done' | 'error';
  columns: ColumnBrief[];
  rows: unknown[][];
  messages: string[];
  startedAtMs: number;
  elapsedMs?: number;
  rowCount?: number | null;
  affectedRows?: number | null;
  truncated?: boolean;
  error?: string;
  errorInfo?: DbErrorFields | null;
}

/** The fields of a query tab that runs read and write. */
export interface QueryRunTab {
  id: string;
  connectionId: string;
  runs: QueryRun[];
  activeRunIndex: number;
  txOpen?: boolean;
  sessionLost?: boolean;
  resultsCollapsed?: boolean;
  paramValues?: Record<string, ParamValue>;
  fileMeta?: { params?: HeaderParam[] } | null;
  origin?: string | null;
}

export interface RunHooks {
  /** Called once after a run list in which a statement changed the schema. */
  schemaChanged?: () => Promise<unknown> | void;
}

interface ColumnsEvent {
  queryId: string;
  columns: ColumnBrief[];
}
interface RowsEvent {
  queryId: string;
  rows: unknown[][];
}
interface MessageEvent {
  queryId: string;
  message: string;
}
interface DoneEvent {
  queryId: string;
  rowCount?: number | null;
  affectedRows?: number | null;
  elapsedMs?: number;
  truncated?: boolean;
}
interface ErrorEvent {
  queryId: string;
  error?: { message?: string; db?: DbErrorFields | null };
}
interface SessionLostEvent {
  connectionId: string;
  tabId: string;
}

/** The text of the run that stands for statements with missing parameters. */
export function missingParamsMessage(labels: readonly string[]): string {
  const list = labels.join(', ');
  return labels.length > 1
    ? `No value for parameters ${list} — fill them in above the editor (or choose NULL).`
    : `No value for parameter ${list} — fill it in above the editor (or choose NULL).`;
}

function newQueryId(): string {
  return crypto.randomUUID();
}

export const useQueryRunsStore = defineStore('queryRuns', () => {
  const connections = useConnectionsStore();
  const toast = useToastStore();

  const tabsByQuery = new Map<string, QueryRunTab>();
  const tabsById = new Map<string, QueryRunTab>();
  const waiters = new Map<string, () => void>();
  const stopRequested = new Set<string>();
  const busyTabs = reactive(new Set<string>());
  const failedQueries = new Set<string>();
  let listening: Promise<void> | null = null;
  let historyFailureShown = false;

  function isRunning(tab: QueryRunTab): boolean {
    return busyTabs.has(tab.id) || tab.runs.some((run) => run.status === 'running');
  }

  function activeRun(tab: QueryRunTab): QueryRun | null {
    return tab.runs[tab.activeRunIndex] ?? null;
  }

  function release(queryId: string): void {
    const waiter = waiters.get(queryId);
    waiters.delete(queryId);
    waiter?.();
  }

  function latestRun(queryId: string): { tab: QueryRunTab; run: QueryRun } | null {
    const tab = tabsByQuery.get(queryId);
    if (!tab) return null;
    for (let index = tab.runs.length - 1; index >= 0; index--) {
      const run = tab.runs[index] as QueryRun;
      if (run.queryId === queryId) return { tab, run };
    }
    return null;
  }

  async function record(tab: QueryRunTab, run: QueryRun, status: 'ok' | 'error'): Promise<void> {
    const entry: Record<string, unknown> = {
      connectionId: tab.connectionId,
      sql: run.sql,
      startedAtMs: run.startedAtMs,
      durationMs: run.elapsedMs ?? Math.max(0, Date.now() - run.startedAtMs),
      status,
      rowCount: status === 'ok' ? (run.rowCount ?? null) : null,
      error: status === 'error' ? (run.error ?? null) : null,
    };
    if (run.params && run.params.length > 0) entry.params = run.params;
    try {
      await api.addHistory(entry);
      historyFailureShown = false;
    } catch (error) {
      if (historyFailureShown) return;
      historyFailureShown = true;
      toast.error(`Query history couldn't be saved: ${errorText(error)}`);
    }
  }

  function onColumns(payload: ColumnsEvent): void {
    const found = latestRun(payload.queryId);
    if (!found) return;
    const { tab, run } = found;
    if (run.columns.length === 0 && run.rows.length === 0) {
      run.columns = payload.columns ?? [];
      return;
    }
    // A further result set of the same statement.
    tab.runs.push(
      reactive<QueryRun>({
        queryId: run.queryId,
        sql: run.sql,
        ...(run.params ? { params: run.params } : {}),
        status: 'running',
        columns: payload.columns ?? [],
        rows: markRaw([]),
        messages: [],
        startedAtMs: run.startedAtMs,
      }),
    );
  }

  function onRows(payload: RowsEvent): void {
    const run = latestRun(payload.queryId)?.run;
    if (!run || run.truncated || !Array.isArray(payload.rows)) return;
    const room = kRowCap - run.rows.length;
    const taken = payload.rows.length > room ? payload.rows.slice(0, Math.max(0, room)) : payload.rows;
    // Rows stay raw: the grid reads them as they are, and a new array tells it that some arrived.
    run.rows = markRaw(run.rows.concat(taken));
    if (payload.rows.length > room) run.truncated = true;
  }

  function onMessage(payload: MessageEvent): void {
    const run = latestRun(payload.queryId)?.run;
    if (run) run.messages = [...run.messages, String(payload.message)];
  }

  function onDone(payload: DoneEvent): void {
    const found = latestRun(payload.queryId);
    if (!found) return;
    const { tab } = found;
    const running = tab.runs.filter((run) => run.queryId === payload.queryId && run.status === 'running');
    const several = tab.runs.filter((run) => run.queryId === payload.queryId).length > 1;
    for (const run of running) {
      run.status = 'done';
      run.rowCount = several ? run.rows.length : (payload.rowCount ?? run.rows.length);
    }
    const last = running[running.length - 1];
    if (last) {
      if (payload.truncated) last.truncated = true;
      last.affectedRows = payload.affectedRows ?? null;
      if (typeof payload.elapsedMs === 'number') last.elapsedMs = payload.elapsedMs;
      void record(tab, last, 'ok');
    }
    release(payload.queryId);
  }

  function onError(payload: ErrorEvent): void {
    const found = latestRun(payload.queryId);
    if (!found) return;
    const { tab, run } = found;
    for (const other of tab.runs) {
      if (other !== run && other.queryId === payload.queryId && other.status === 'running') {
        other.status = 'done';
        other.rowCount = other.rows.length;
      }
    }
    failedQueries.add(payload.queryId);
    run.status = 'error';
    run.error = payload.error?.message || 'query failed';
    run.errorInfo = payload.error?.db ?? null;
    void record(tab, run, 'error');
    release(payload.queryId);
  }

  function onSessionLost(payload: SessionLostEvent): void {
    const tab = tabsById.get(payload.tabId);
    if (!tab || tab.connectionId !== payload.connectionId) return;
    if (tab.txOpen) tab.sessionLost = true;
    tab.txOpen = false;
  }

  function acknowledgeSessionLost(tab: QueryRunTab): void {
    tab.sessionLost = false;
  }

  function selectRun(tab: QueryRunTab, index: number): void {
    if (index >= 0 && index < tab.runs.length) tab.activeRunIndex = index;
  }

  function handleEvent(name: string, payload: unknown): void {
    const handlers: Record<string, (payload: never) => void> = {
      'query:columns': onColumns,
      'query:rows': onRows,
      'query:message': onMessage,
      'query:done': onDone,
      'query:error': onError,
      'query:session_lost': onSessionLost,
    };
    handlers[name]?.(payload as never);
  }

  function initListeners(): Promise<void> {
    if (listening) return listening;
    const names = ['query:columns', 'query:rows', 'query:message', 'query:done', 'query:error', 'query:session_lost'];
    listening = Promise.all(
      names.map((name) => listen<unknown>(name, (event) => handleEvent(name, event.payload))),
    ).then(() => undefined);
    return listening;
  }

  function addRun(tab: QueryRunTab, fields: Partial<QueryRun> & { sql: string }): QueryRun {
    const run = reactive<QueryRun>({
      queryId: newQueryId(),
      status: 'running',
      columns: [],
      rows: markRaw([]),
      messages: [],
      startedAtMs: Date.now(),
      ...fields,
    });
    tab.runs.push(run);
    tabsByQuery.set(run.queryId, tab);
    return run;
  }

  async function sendOne(tab: QueryRunTab, run: QueryRun): Promise<void> {
    const ended = new Promise<void>((resolve) => waiters.set(run.queryId, resolve));
    try {
      await api.runQuery(tab.connectionId, run.sql, run.queryId, tab.id, run.params ?? null, tab.origin ?? null);
    } catch (error) {
      if (run.status === 'running') {
        run.status = 'error';
        run.error = errorText(error);
        run.errorInfo = (error as { db?: DbErrorFields | null } | null)?.db ?? null;
        failedQueries.add(run.queryId);
        void record(tab, run, 'error');
        release(run.queryId);
      }
    }
    await ended;
  }

  /** Runs `statements` one after another; the next is sent only after the previous ended. */
  async function run(
    tab: QueryRunTab,
    statements: readonly string[],
    offsets?: readonly number[],
    hooks: RunHooks = {},
  ) {
    if (!tab.connectionId || statements.length === 0 || isRunning(tab) || tab.sessionLost) return;
    tabsById.set(tab.id, tab);
    tab.resultsCollapsed = false;
    const engine = String(connections.byId(tab.connectionId)?.engine ?? '');
    const mode = engine === 'mysql' ? 'mysql' : 'other';
    const header = tab.fileMeta?.params ?? [];
    const resolved = statements.map((sql) => resolveForRun(sql, engine, tab.paramValues ?? {}, header));
    await initListeners();
    stopRequested.delete(tab.id);
    tab.runs = [];
    tab.activeRunIndex = 0;

    const missing = [...new Set(resolved.flatMap((one) => one.missing))];
    if (missing.length > 0) {
      const failed = addRun(tab, { sql: statements[0] as string, status: 'error' });
      failed.error = missingParamsMessage(missing);
      return;
    }

    busyTabs.add(tab.id);
    let schemaChanged = false;
    try {
      for (const [index, sql] of statements.entries()) {
        if (stopRequested.has(tab.id)) break;
        const params = resolved[index]?.params ?? [];
        const offset = offsets?.[index];
        const sent = addRun(tab, {
          sql,
          ...(params.length > 0 ? { params } : {}),
          ...(offset !== undefined ? { offset } : {}),
        });
        tab.activeRunIndex = tab.runs.length - 1;
        await sendOne(tab, sent);
        if (tab.sessionLost) break;
        const failed = failedQueries.delete(sent.queryId) || sent.status === 'error';
        if (failed) break;
        const effect = transactionEffect(sql, mode);
        if (effect === 'begin') tab.txOpen = true;
        else if (effect === 'end') tab.txOpen = false;
        if (changesSchema(sql, engine === 'mysql' ? 'mysql' : engine === 'mssql' ? 'mssql' : 'other')) {
          schemaChanged = true;
        }
      }
    } finally {
      busyTabs.delete(tab.id);
      stopRequested.delete(tab.id);
    }
    if (schemaChanged && hooks.schemaChanged) {
      try {
        await hooks.schemaChanged();
      } catch {
        // the sidebar keeps its previous listing
      }
    }
  }

  /** Stops the tab's run list; the statement running now is cancelled on the server. */
  async function cancel(tab: QueryRunTab): Promise<void> {
    stopRequested.add(tab.id);
    const running = tab.runs.find((one) => one.status === 'running');
    if (!running) return;
    try {
      await api.cancelQuery(running.queryId);
    } catch (error) {
      toast.error(errorText(error));
    }
  }

  return {
    run,
    cancel,
    activeRun,
    isRunning,
    handleEvent,
    initListeners,
    onSessionLost,
    acknowledgeSessionLost,
    selectRun,
  };
});
