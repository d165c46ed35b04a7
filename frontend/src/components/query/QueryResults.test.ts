import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { reactive } from 'vue';
import { useConnectionsStore } from '../../stores/connections';
import { useDataToolsStore } from '../../stores/dataTools';
import { useQueryRunsStore, type QueryRun } from '../../stores/queryRuns';
import QueryResults, { type ResultsTab } from './QueryResults.vue';

const calls = vi.hoisted(() => ({
  tablePrimaryKey: vi.fn(),
  columnEnums: vi.fn(),
  previewChangeset: vi.fn(),
  applyChangeset: vi.fn(),
  exportQuery: vi.fn(),
}));

vi.mock('../../bridge/commands', async (original) => ({
  ...(await original<typeof import('../../bridge/commands')>()),
  api: calls,
}));

const peopleColumns = [
  { name: 'id', dataType: 'int4' },
  { name: 'name', dataType: 'text' },
];

function doneRun(sql: string, extra: Partial<QueryRun> = {}): QueryRun {
  return {
    queryId: 'q1',
    sql,
    status: 'done',
    columns: peopleColumns,
    rows: [
      [1, 'ann'],
      [2, 'bob'],
    ],
    messages: [],
    startedAtMs: 0,
    elapsedMs: 3,
    ...extra,
  };
}

async function mountResults(
  run: QueryRun,
  options: { readOnly?: boolean; engine?: string } = {},
): Promise<{ wrapper: VueWrapper; tab: ResultsTab }> {
  useConnectionsStore().connections = [
    { id: 'c1', name: 'Test', engine: options.engine ?? 'postgres', readOnly: options.readOnly ?? false },
  ] as never;
  const tab = reactive<ResultsTab>({ id: 't1', connectionId: 'c1', runs: [run], activeRunIndex: 0 });
  const wrapper = mount(QueryResults, {
    props: { tab, engine: options.engine ?? 'postgres' },
    attachTo: document.body,
  });
  await flushPromises();
  return { wrapper, tab };
}

async function editName(wrapper: VueWrapper, text: string): Promise<void> {
  await wrapper.find('tr[data-row="1"] td[data-column="name"]').trigger('dblclick');
  await wrapper.find('.inline-editor input').setValue(text);
  await wrapper.find('.inline-editor input').trigger('keydown', { key: 'Enter' });
}

const pendingButton = (wrapper: VueWrapper, label: string) =>
  wrapper.findAll('.pending-bar button').find((button) => button.text() === label)!;

beforeEach(() => {
  setActivePinia(createPinia());
  document.body.innerHTML = '';
  for (const call of Object.values(calls)) call.mockReset();
  calls.tablePrimaryKey.mockResolvedValue(['id']);
  calls.columnEnums.mockResolvedValue({});
});

describe('whether a query result is editable', () => {
  it.each<[string, string, { key?: string[] | Error; readOnly?: boolean; truncated?: boolean }, string | null]>([
    ['a plain SELECT with its key', 'SELECT id, name FROM people', {}, null],
    [
      'a join',
      'SELECT * FROM people p JOIN pets q ON q.owner = p.id',
      {},
      'read-only: not a simple single-table SELECT',
    ],
    [
      'a computed column',
      'SELECT id, upper(name) AS name FROM people',
      {},
      'read-only: not a simple single-table SELECT',
    ],
    ['a view', 'SELECT * FROM people_view', { key: [] }, 'read-only: people_view has no primary key'],
    [
      'a key lookup that fails',
      'SELECT * FROM people',
      { key: new Error('gone') },
      'read-only: people has no primary key',
    ],
    [
      'a key left out',
      'SELECT name FROM people',
      { key: ['id', 'tenant'] },
      'read-only: include tenant in the SELECT to edit',
    ],
    ['a read-only connection', 'SELECT * FROM people', { readOnly: true }, 'read-only connection'],
  ])('%s', async (_, sql, options, reason) => {
    if (options.key instanceof Error) calls.tablePrimaryKey.mockRejectedValue(options.key);
    else if (options.key) calls.tablePrimaryKey.mockResolvedValue(options.key);
    const { wrapper } = await mountResults(doneRun(sql), { readOnly: options.readOnly ?? false });
    if (reason === null) {
      expect(wrapper.find('[data-testid="result-editable"]').text()).toBe('editable');
      expect(calls.tablePrimaryKey).toHaveBeenCalledWith('c1', { schema: null, name: 'people', kind: 'table' });
    } else {
      expect(wrapper.find('[data-testid="result-editable"]').exists()).toBe(false);
      const shown = wrapper.find('[data-testid="result-read-only"]');
      expect(shown.text()).toBe(reason);
      expect(shown.attributes('title')).toBe(reason);
      await wrapper.find('tr[data-row="1"] td[data-column="name"]').trigger('dblclick');
      expect(wrapper.find('.inline-editor').exists()).toBe(false);
    }
  });

  it('is off for a truncated run, without a reason', async () => {
    const { wrapper } = await mountResults(doneRun('SELECT * FROM people', { truncated: true }));
    expect(wrapper.find('[data-testid="result-editable"]').exists()).toBe(false);
    expect(wrapper.find('[data-testid="result-read-only"]').exists()).toBe(false);
  });

  it('drops a key answer that arrives after the shown run changed', async () => {
    let answer: (key: string[]) => void = () => {};
    calls.tablePrimaryKey.mockReturnValueOnce(new Promise((resolve) => (answer = resolve)));
    const { wrapper, tab } = await mountResults(doneRun('SELECT * FROM people'));
    tab.runs = [doneRun('SELECT a AS b FROM people', { queryId: 'q2' })];
    await flushPromises();
    answer(['id']);
    await flushPromises();
    expect(wrapper.find('[data-testid="result-editable"]').exists()).toBe(false);
    expect(wrapper.find('[data-testid="result-read-only"]').text()).toBe('read-only: not a simple single-table SELECT');
  });
});

describe('committing a query result', () => {
  it('applies the changeset and runs the statement again', async () => {
    calls.applyChangeset.mockResolvedValue({ updated: 1, inserted: 0, deleted: 0 });
    const { wrapper, tab } = await mountResults(doneRun('SELECT id, name FROM people'));
    const run = vi.spyOn(useQueryRunsStore(), 'run').mockResolvedValue(undefined);
    await editName(wrapper, 'bea');
    expect(wrapper.find('.pending-bar').text()).toContain('1 pending change');
    await pendingButton(wrapper, 'Commit').trigger('click');
    await flushPromises();
    expect(calls.applyChangeset).toHaveBeenCalledWith(
      'c1',
      { schema: null, name: 'people', kind: 'table' },
      {
        updates: [{ pk: { id: 2 }, changes: [{ column: 'name', old: 'bob', new: 'bea' }] }],
        deletes: [],
        inserts: [],
        jsonColumns: [],
      },
    );
    expect(run).toHaveBeenCalledWith(tab, ['SELECT id, name FROM people']);
    expect(wrapper.find('.pending-bar').exists()).toBe(false);
  });

  it('keeps every edit when the connection is lost during the commit', async () => {
    calls.applyChangeset.mockRejectedValue({
      kind: 'connectionFailed',
      message: 'server closed the connection unexpectedly',
    });
    const { wrapper } = await mountResults(doneRun('SELECT id, name FROM people'));
    const run = vi.spyOn(useQueryRunsStore(), 'run').mockResolvedValue(undefined);
    await editName(wrapper, 'bea');
    await pendingButton(wrapper, 'Commit').trigger('click');
    await flushPromises();
    expect(wrapper.find('.commit-notice').text()).toBe(
      'server closed the connection unexpectedly — nothing was applied; your pending changes are kept.',
    );
    expect(wrapper.find('.pending-bar').text()).toContain('1 pending change');
    expect(wrapper.find('tr[data-row="1"] td[data-column="name"]').text()).toBe('bea');
    expect(run).not.toHaveBeenCalled();
  });
});

describe('Copy to connection in the Export menu', () => {
  it.each([
    [true, { sourceId: 'c1', source: { kind: 'sql', sql: 'SELECT id FROM people WHERE id = $1', params: [7] } }],
    [false, null],
  ])('with the dialogs hosted %s asks for %j', async (hosted, expected) => {
    const dataTools = useDataToolsStore();
    dataTools.hosted = hosted;
    const { wrapper } = await mountResults(doneRun('SELECT id FROM people WHERE id = $1', { params: [7] as never }));
    await wrapper.find('[data-testid="result-actions"]').trigger('click');
    const item = document.querySelector<HTMLElement>(
      '[data-testid="result-actions-menu"] [data-action="copy-to-connection"]',
    );
    expect(item !== null).toBe(hosted);
    item?.click();
    expect(dataTools.copy).toEqual(expected);
    wrapper.unmount();
  });
});

describe('a failed statement inside the tab’s transaction', () => {
  const failed = (): QueryRun =>
    doneRun('SELECT 1/0', { status: 'error', error: 'division by zero', columns: [], rows: [] });

  it.each<[string, boolean, string, string | null]>([
    [
      'on PostgreSQL says the transaction is open and refused until it ends',
      true,
      'postgres',
      "This tab's transaction is still open: what ran in it before the failed statement is not committed, and the " +
        'server refuses every statement in it until it ends.',
    ],
    [
      'on MariaDB says the transaction is open',
      true,
      'mysql',
      "This tab's transaction is still open: what ran in it before the failed statement is not committed.",
    ],
    ['says nothing of a transaction in auto-commit', false, 'postgres', null],
  ])('%s', async (_name, txOpen, engine, said) => {
    const { wrapper, tab } = await mountResults(failed(), { engine });
    tab.txOpen = txOpen;
    await flushPromises();
    const note = wrapper.find('[data-testid="run-error-tx"]');
    if (said === null) {
      expect(note.exists()).toBe(false);
      return;
    }
    expect(note.find('span').text()).toBe(said);
    await note.get('[data-action="rollback-tx"]').trigger('click');
    expect(wrapper.emitted('rollback')).toHaveLength(1);
  });
});
