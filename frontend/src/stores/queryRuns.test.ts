import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { reactive } from 'vue';

const bridge = vi.hoisted(() => ({
  runQuery: vi.fn(),
  cancelQuery: vi.fn(),
  addHistory: vi.fn(),
}));

vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return { errorText: actual.errorText, listen: vi.fn(async () => () => {}), api: bridge };
});

import { useConnectionsStore } from './connections';
import { kRowCap, useQueryRunsStore, type QueryRunTab } from './queryRuns';
import { useToastStore } from './toast';

type Script = (queryId: string, sql: string) => [string, Record<string, unknown>][];

// The back end as the page sees it: run_query answers at once, the events follow.
function serve(script: Script) {
  bridge.runQuery.mockImplementation(async (_id: string, sql: string, queryId: string) => {
    setTimeout(() => {
      const store = useQueryRunsStore();
      for (const [name, payload] of script(queryId, sql)) store.handleEvent(name, { queryId, ...payload });
    }, 0);
  });
}

const done = (rowCount = 0): [string, Record<string, unknown>] => ['query:done', { rowCount, elapsedMs: 3 }];
const okScript: Script = () => [
  ['query:columns', { columns: [{ name: 'n' }] }],
  ['query:rows', { rows: [[1]] }],
  done(1),
];

function newTab(): QueryRunTab {
  return reactive<QueryRunTab>({ id: 'tab-1', connectionId: 'c1', runs: [], activeRunIndex: 0 });
}

beforeEach(() => {
  setActivePinia(createPinia());
  vi.clearAllMocks();
  bridge.addHistory.mockResolvedValue(undefined);
  bridge.cancelQuery.mockResolvedValue(undefined);
  useConnectionsStore().connections = [
    { id: 'c1', name: 'pg', engine: 'postgres', color: 'gray', isProduction: false },
  ];
});

describe('running statements', () => {
  it('stops at the first failure and records each run that ended', async () => {
    serve((_queryId, sql) =>
      sql === 'bad'
        ? [['query:error', { error: { message: 'syntax error', db: { position: 3 } } }]]
        : okScript('', sql),
    );
    const tab = newTab();
    await useQueryRunsStore().run(tab, ['SELECT 1', 'bad', 'SELECT 3']);
    expect(bridge.runQuery.mock.calls.map((call) => call[1])).toEqual(['SELECT 1', 'bad']);
    expect(tab.runs.map((run) => run.status)).toEqual(['done', 'error']);
    expect(tab.runs[1]).toMatchObject({ error: 'syntax error', errorInfo: { position: 3 } });
    expect(tab.activeRunIndex).toBe(1);
    expect(bridge.addHistory.mock.calls.map((call) => call[0].status)).toEqual(['ok', 'error']);
    expect(bridge.addHistory.mock.calls[0]?.[0]).toEqual({
      connectionId: 'c1',
      sql: 'SELECT 1',
      startedAtMs: expect.any(Number),
      durationMs: 3,
      status: 'ok',
      rowCount: 1,
      error: null,
    });
  });

  it('sends the next statement only after the previous one ended', async () => {
    const order: string[] = [];
    serve((_queryId, sql) => {
      order.push(`ended ${sql}`);
      return [done()];
    });
    bridge.runQuery.mockImplementationOnce(async (_id: string, sql: string, queryId: string) => {
      order.push(`sent ${sql}`);
      setTimeout(() => {
        order.push(`ended ${sql}`);
        useQueryRunsStore().handleEvent('query:done', { queryId, rowCount: 0 });
      }, 20);
    });
    await useQueryRunsStore().run(newTab(), ['A', 'B']);
    expect(order).toEqual(['sent A', 'ended A', 'ended B']);
  });

  it('gives each result set of one statement its own run and row count', async () => {
    serve(() => [
      ['query:columns', { columns: [{ name: 'a' }] }],
      ['query:rows', { rows: [[1], [2]] }],
      ['query:columns', { columns: [{ name: 'b' }] }],
      ['query:rows', { rows: [[3]] }],
      ['query:message', { message: 'NOTICE: hi' }],
      ['query:done', { rowCount: 99, affectedRows: null, elapsedMs: 7 }],
    ]);
    const tab = newTab();
    await useQueryRunsStore().run(tab, ['CALL p()']);
    expect(tab.runs.map((run) => [run.queryId === tab.runs[0]?.queryId, run.rowCount, run.columns[0]?.name])).toEqual([
      [true, 2, 'a'],
      [true, 1, 'b'],
    ]);
    expect(tab.runs[1]?.elapsedMs).toBe(7);
    expect(tab.runs[1]?.messages).toEqual(['NOTICE: hi']);
    expect(tab.activeRunIndex).toBe(0);
    expect(bridge.addHistory).toHaveBeenCalledTimes(1);
  });

  it(`keeps ${kRowCap} rows, marks the run truncated and ignores later batches`, async () => {
    const batch = (from: number, count: number) => Array.from({ length: count }, (_, index) => [from + index]);
    serve(() => [
      ['query:columns', { columns: [{ name: 'n' }] }],
      ['query:rows', { rows: batch(0, 6000) }],
      ['query:rows', { rows: batch(6000, 4005) }],
      ['query:rows', { rows: batch(10005, 10) }],
      ['query:done', { rowCount: 10015, truncated: true }],
    ]);
    const tab = newTab();
    await useQueryRunsStore().run(tab, ['SELECT n']);
    const [only] = tab.runs;
    expect(only?.rows).toHaveLength(kRowCap);
    expect(only?.rows[kRowCap - 1]).toEqual([kRowCap - 1]);
    expect(only?.truncated).toBe(true);
    expect(only?.rowCount).toBe(10015);
  });

  it('runs nothing and records nothing while a parameter has no value', async () => {
    const tab = newTab();
    tab.paramValues = { a: { type: 'int', value: '1' } };
    await useQueryRunsStore().run(tab, ['SELECT :a', 'SELECT :b, :c']);
    expect(bridge.runQuery).not.toHaveBeenCalled();
    expect(bridge.addHistory).not.toHaveBeenCalled();
    expect(tab.runs).toHaveLength(1);
    expect(tab.runs[0]).toMatchObject({
      status: 'error',
      sql: 'SELECT :a',
      error: 'No value for parameters :b, :c — fill them in above the editor (or choose NULL).',
    });
  });

  it('sends typed parameters with the statement and records them', async () => {
    serve(() => [done()]);
    const tab = newTab();
    tab.paramValues = { id: { type: 'int', value: '7' }, note: { type: 'null', value: 'x' } };
    await useQueryRunsStore().run(tab, ['SELECT :id, :note']);
    const params = [
      { name: ':id', type: 'int', value: '7' },
      { name: ':note', type: 'null', value: null },
    ];
    expect(bridge.runQuery).toHaveBeenCalledWith('c1', 'SELECT :id, :note', expect.any(String), 'tab-1', params, null);
    expect(bridge.addHistory.mock.calls[0]?.[0].params).toEqual(params);
  });

  it('shows a refused run_query as the run error and records it', async () => {
    bridge.runQuery.mockRejectedValue({ kind: 'connectionFailed', message: 'not connected' });
    const tab = newTab();
    await useQueryRunsStore().run(tab, ['SELECT 1', 'SELECT 2']);
    expect(tab.runs).toHaveLength(1);
    expect(tab.runs[0]).toMatchObject({ status: 'error', error: 'not connected' });
    expect(bridge.addHistory.mock.calls[0]?.[0]).toMatchObject({ status: 'error', error: 'not connected' });
  });

  it('shows a failed history write once, until a later one succeeds', async () => {
    serve(() => [done()]);
    bridge.addHistory.mockRejectedValue({ message: 'disk full' });
    const toast = useToastStore();
    const store = useQueryRunsStore();
    await store.run(newTab(), ['SELECT 1', 'SELECT 2']);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(toast.toasts.map((shown) => shown.message)).toEqual(["Query history couldn't be saved: disk full"]);
  });
});

describe('cancelling and sessions', () => {
  it('cancels the running statement and sends none of the others', async () => {
    const store = useQueryRunsStore();
    const tab = newTab();
    bridge.runQuery.mockImplementation(async () => {});
    bridge.cancelQuery.mockImplementation(async (queryId: string) => {
      setTimeout(() => store.handleEvent('query:error', { queryId, error: { message: 'canceling statement' } }), 0);
    });
    const running = store.run(tab, ['SELECT pg_sleep(60)', 'SELECT 2', 'SELECT 3']);
    await vi.waitFor(() => expect(bridge.runQuery).toHaveBeenCalledTimes(1));
    await store.cancel(tab);
    await running;
    expect(bridge.cancelQuery).toHaveBeenCalledWith(tab.runs[0]?.queryId);
    expect(bridge.runQuery).toHaveBeenCalledTimes(1);
    expect(tab.runs.map((run) => run.status)).toEqual(['error']);
  });

  it('follows the transaction, and a lost session blocks runs until acknowledged', async () => {
    serve(() => [done()]);
    const store = useQueryRunsStore();
    const tab = newTab();
    await store.run(tab, ['BEGIN']);
    expect(tab.txOpen).toBe(true);
    await store.run(tab, ['COMMIT']);
    expect(tab.txOpen).toBe(false);
    await store.run(tab, ['BEGIN; UPDATE t SET a = 1']);
    store.handleEvent('query:session_lost', { connectionId: 'c1', tabId: 'tab-1' });
    expect(tab).toMatchObject({ txOpen: false, sessionLost: true });
    bridge.runQuery.mockClear();
    await store.run(tab, ['SELECT 1']);
    expect(bridge.runQuery).not.toHaveBeenCalled();
    store.acknowledgeSessionLost(tab);
    await store.run(tab, ['SELECT 1']);
    expect(bridge.runQuery).toHaveBeenCalledTimes(1);
  });

  it('refreshes the schema once after a run list that changed it', async () => {
    serve(() => [done()]);
    const schemaChanged = vi.fn();
    await useQueryRunsStore().run(newTab(), ['CREATE TABLE a (x int)', 'CREATE INDEX i ON a (x)'], undefined, {
      schemaChanged,
    });
    expect(schemaChanged).toHaveBeenCalledTimes(1);
  });
});
