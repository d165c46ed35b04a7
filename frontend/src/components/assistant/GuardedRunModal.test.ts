import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  runQuery: vi.fn(),
  cancelQuery: vi.fn(),
  addHistory: vi.fn(),
  closeSession: vi.fn(),
}));
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: bridge, listen: vi.fn(async () => () => {}) };
});

import type { ConnectionConfig } from '../../bridge/commands';
import { useConnectionsStore } from '../../stores/connections';
import { useQueriesStore } from '../../stores/queries';
import { useQueryRunsStore } from '../../stores/queryRuns';
import { useWorkspaceStore, type WorkspaceConn } from '../../stores/workspace';
import GuardedRunModal from './GuardedRunModal.vue';

const kProposal = {
  kind: 'sql',
  title: 'Close stale orders',
  sql: "UPDATE orders SET state = 'closed' WHERE age > 30;",
  class: 'write',
  guardable: true,
  steps: [{ title: 'Mark', sql: "UPDATE orders SET state = 'closed' WHERE age > 30", class: 'write', expectedRows: 3 }],
  verifySql: 'SELECT 1 AS n',
  params: { who: '' },
};

// The back end as the guarded tab sees it: each statement ends with "query:done" (the UPDATE touching 3 rows).
let sent: { sql: string; origin: unknown }[] = [];
function serve(failing: string | null = null) {
  bridge.runQuery.mockImplementation(
    async (_id: string, sql: string, queryId: string, _tab: string, _params: unknown, origin: unknown) => {
      sent.push({ sql, origin });
      setTimeout(() => {
        const runs = useQueryRunsStore();
        if (sql === failing) {
          runs.handleEvent('query:error', { queryId, error: { message: 'connection reset' } });
          return;
        }
        if (sql.startsWith('SELECT')) {
          runs.handleEvent('query:columns', { queryId, columns: [{ name: 'n' }] });
          runs.handleEvent('query:rows', { queryId, rows: [[1]] });
        }
        runs.handleEvent('query:done', { queryId, rowCount: 0, affectedRows: sql.startsWith('UPDATE') ? 3 : 0 });
      }, 0);
    },
  );
}

function connection(fields: Partial<ConnectionConfig>): ConnectionConfig {
  return { id: 'c1', name: 'Shop', engine: 'postgres', color: 'gray', isProduction: false, ...fields };
}

function setUp(fields: Partial<ConnectionConfig> = {}, open = true) {
  useConnectionsStore().connections = [connection(fields)];
  if (open) useWorkspaceStore().conns.push({ id: 'c1', paradigm: 'sql' } as WorkspaceConn);
}

const mountModal = (proposal: Record<string, unknown> = kProposal) =>
  mount(GuardedRunModal, { props: { proposal, connectionId: 'c1' }, attachTo: document.body });

const button = (action: string) => document.querySelector<HTMLButtonElement>(`[data-action="${action}"]`);
const phase = () => document.querySelector('[data-test="guarded-run"]')?.getAttribute('data-phase');

async function startAndAwait() {
  button('guarded-start')!.click();
  await vi.waitFor(() => expect(phase()).toBe('awaiting-decision'));
}

beforeEach(() => {
  document.body.innerHTML = '';
  setActivePinia(createPinia());
  for (const call of Object.values(bridge)) call.mockReset();
  bridge.addHistory.mockResolvedValue(undefined);
  bridge.closeSession.mockResolvedValue(undefined);
  sent = [];
  serve();
});

describe('leaving an open transaction', () => {
  it.each<[string, (wrapper: ReturnType<typeof mountModal>) => Promise<void>, boolean]>([
    [
      'Close with Escape',
      async () => {
        document
          .querySelector('.modal-panel')!
          .dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      },
      true,
    ],
    ['the dialog goes away', async (wrapper) => wrapper.unmount(), false],
  ])('%s sends ROLLBACK', async (_name, leave, emitsClose) => {
    setUp();
    const wrapper = mountModal();
    await startAndAwait();
    await leave(wrapper);
    await vi.waitFor(() => expect(sent.map((one) => one.sql)).toContain('ROLLBACK'));
    expect(sent.map((one) => one.sql)).toEqual([
      'BEGIN',
      "UPDATE orders SET state = 'closed' WHERE age > 30",
      'SELECT 1 AS n',
      'ROLLBACK',
    ]);
    if (emitsClose) await vi.waitFor(() => expect(wrapper.emitted('close')).toHaveLength(1));
  });

  it('Commit keeps it: every statement went on one "Guarded" tab with its origin and parameters', async () => {
    setUp();
    const wrapper = mountModal();
    await startAndAwait();
    expect(document.querySelector('[data-test="guarded-verify"]')?.textContent).toContain('1');
    button('guarded-commit')!.click();
    await vi.waitFor(() => expect(phase()).toBe('committed'));
    expect(document.querySelector('[data-test="guarded-decision"]')?.textContent?.trim()).toBe('Committed.');
    button('guarded-close')!.click();
    await flushPromises();
    expect(sent.at(-1)).toEqual({ sql: 'COMMIT', origin: 'guarded' });
    expect(sent.every((one) => one.origin === 'guarded')).toBe(true);
    const tabs = useQueriesStore().tabs;
    expect(tabs).toHaveLength(1);
    expect(tabs[0]).toMatchObject({
      title: 'Guarded: Close stale orders',
      origin: 'guarded',
      paramValues: { who: { type: 'null', value: null } },
    });
    expect(wrapper.emitted('close')).toHaveLength(1);
  });

  it('Commit after the "Guarded" tab was closed fails and sends nothing', async () => {
    setUp();
    mountModal();
    await startAndAwait();
    const queries = useQueriesStore();
    queries.closeTab(queries.tabs[0]!.id);
    button('guarded-commit')!.click();
    await vi.waitFor(() => expect(phase()).toBe('failed'));
    expect(document.querySelector('[data-test="guarded-decision"]')?.textContent?.trim()).toBe(
      'the “Guarded” query tab was closed, which rolled the transaction back',
    );
    expect(sent.map((one) => one.sql)).not.toContain('COMMIT');
  });

  it('a ROLLBACK that fails is reported', async () => {
    setUp();
    serve("UPDATE orders SET state = 'closed' WHERE age > 30");
    // The UPDATE fails, and so does the ROLLBACK after it.
    const served = bridge.runQuery.getMockImplementation()!;
    bridge.runQuery.mockImplementation(async (...args: Parameters<typeof served>) => {
      if (args[1] !== 'ROLLBACK') return served(...args);
      sent.push({ sql: 'ROLLBACK', origin: args[5] });
      throw new Error('not connected');
    });
    const wrapper = mountModal();
    button('guarded-start')!.click();
    await vi.waitFor(() => expect(phase()).toBe('failed'));
    expect(document.querySelector('[data-test="guarded-reason"]')?.textContent?.trim()).toBe(
      'Step 1 failed: connection reset — everything was rolled back.',
    );
    expect(document.querySelector('[data-test="guarded-rollback-error"]')?.textContent?.trim()).toBe(
      'The ROLLBACK failed too (not connected) — check the “Guarded” tab before doing anything else.',
    );
    wrapper.unmount();
  });
});

describe('before the start', () => {
  const ddl = { ...kProposal, class: 'ddl', steps: [{ title: 'Add', sql: 'ALTER TABLE t ADD c int', class: 'ddl' }] };
  it.each<[string, Partial<ConnectionConfig>, boolean, Record<string, unknown>, string | null, boolean]>([
    [
      'a read-only connection refuses',
      { readOnly: true },
      true,
      kProposal,
      '“Shop” is a read-only connection: the server refuses changes.',
      false,
    ],
    [
      'a connection not open here refuses',
      {},
      false,
      kProposal,
      "“Shop” isn't open in this window — connect to it first, then run this again.",
      false,
    ],
    ['MySQL DDL waits for the box', { engine: 'mysql' }, true, ddl, null, false],
    ['PostgreSQL DDL needs no box', {}, true, ddl, null, true],
  ])('%s', async (_name, fields, open, proposal, refusal, startable) => {
    setUp(fields, open);
    const wrapper = mountModal(proposal);
    await flushPromises();
    expect(document.querySelector('[data-test="guarded-refusal"]')?.textContent?.trim() ?? null).toBe(refusal);
    expect(button('guarded-start')!.disabled).toBe(!startable);
    const box = document.querySelector<HTMLInputElement>('[data-test="guarded-ack"]');
    expect(box !== null).toBe(fields.engine === 'mysql');
    if (box) {
      box.click();
      await flushPromises();
      expect(button('guarded-start')!.disabled).toBe(false);
    }
    expect(sent).toEqual([]);
    wrapper.unmount();
  });
});
