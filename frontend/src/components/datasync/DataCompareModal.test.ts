import { DOMWrapper, flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({
  listTables: vi.fn(),
  compareData: vi.fn(),
  compareApply: vi.fn(),
  cancelJob: vi.fn(),
}));
vi.mock('../../bridge/commands', () => ({
  api,
  errorText: (error: unknown) => String(error),
  listen: () => Promise.resolve(() => {}),
}));

const { default: DataCompareModal } = await import('./DataCompareModal.vue');
const { useConnectionsStore } = await import('../../stores/connections');
const { useToastStore } = await import('../../stores/toast');
const { useWorkspaceStore } = await import('../../stores/workspace');

const page = () => new DOMWrapper(document.body);
const mounted: VueWrapper[] = [];
const pets = { schema: 'public', name: 'pets', kind: 'table' };

const outcome = (change: Record<string, unknown> = {}) => ({
  sourceRows: 3,
  targetRows: 3,
  columns: ['id', 'name'],
  keyCount: 1,
  onlyInSource: 0,
  onlyInTarget: 0,
  different: 0,
  chunks: 1,
  chunksMatched: 1,
  differentRows: [],
  onlyInSourceRows: [],
  onlyInTargetRows: [],
  statements: 0,
  truncated: false,
  elapsedMs: 100,
  warnings: [],
  ...change,
});

beforeEach(() => {
  vi.clearAllMocks();
  while (mounted.length > 0) mounted.pop()!.unmount();
  document.body.innerHTML = '';
  setActivePinia(createPinia());
  useConnectionsStore().connections = [
    { id: 'pg', name: 'Dev', engine: 'postgres' },
    { id: 'my', name: 'Maria', engine: 'mysql' },
  ] as never;
  const workspace = useWorkspaceStore();
  workspace.conns = [
    { id: 'pg', paradigm: 'sql' },
    { id: 'my', paradigm: 'sql' },
  ] as never;
  workspace.activeId = 'pg';
  api.listTables.mockImplementation((id: string) =>
    Promise.resolve(
      id === 'pg' ? [pets, { schema: 'public', name: 'pets_view', kind: 'view' }] : [{ name: 'PETS', kind: 'table' }],
    ),
  );
});

async function open() {
  const wrapper = mount(DataCompareModal, { props: { sourceId: 'pg', table: pets }, attachTo: document.body });
  mounted.push(wrapper);
  await flushPromises();
  return wrapper;
}

describe('DataCompareModal', () => {
  it('compares against the best match on the other connection, applies the sync and compares again', async () => {
    api.compareData
      .mockResolvedValueOnce(
        outcome({
          onlyInSource: 1,
          different: 1,
          chunksMatched: 0,
          differentRows: [{ source: [2, 'Mia'], target: [2, null], columns: [1] }],
          onlyInSourceRows: [[3, '']],
          script: 'UPDATE …',
          statements: 2,
        }),
      )
      .mockResolvedValueOnce(outcome());
    api.compareApply.mockResolvedValue({ inserted: 1, updated: 1, deleted: 0 });
    await open();
    expect((page().find('#compare-target-conn').element as HTMLSelectElement).value).toBe('my');
    expect((page().find('#compare-target-table').element as HTMLSelectElement).value).toBe('PETS');
    expect(
      page()
        .findAll('#compare-source-table option')
        .map((option) => option.text()),
    ).toEqual(['Choose a table…', 'public.pets']);
    await page().find('#compare-keys').setValue(' , id,, code ');
    await page().find('#compare-run').trigger('click');
    await flushPromises();
    const [jobId, request] = api.compareData.mock.calls[0]!;
    expect(request).toEqual({
      sourceId: 'pg',
      sourceTable: pets,
      targetId: 'my',
      targetTable: { schema: null, name: 'PETS', kind: 'table' },
      options: { keyColumns: ['id', 'code'], chunkRows: 10000 },
    });
    expect(page().find('[data-testid="compare-summary"]').text()).toBe(
      '⚠ 1 only in the source · 1 different (0/1 chunks matched)',
    );
    const cells = page().findAll('[data-testid="compare-rows"] tbody td');
    expect(cells.map((cell) => cell.text())).toEqual(['source', '2', 'Mia', 'target', '2', 'NULL']);
    expect(cells[2]!.classes()).toContain('tone-ok');
    expect(cells[5]!.classes()).toContain('tone-danger');
    await page().find('[data-list="source"]').trigger('click');
    expect(
      page()
        .findAll('[data-testid="compare-rows"] tbody td')
        .map((cell) => cell.text()),
    ).toEqual(['3', '""']);
    expect(page().find('[data-action="open-script"]').exists()).toBe(false);

    await page().find('[data-action="apply-script"]').trigger('click');
    expect(page().text()).toContain(
      'Run the sync script (2 statements, one transaction) on “Maria”, table PETS? Each UPDATE and DELETE checks',
    );
    await page().findAll('.modal-foot .btn-danger').at(-1)!.trigger('click');
    await flushPromises();
    expect(api.compareApply).toHaveBeenCalledWith(jobId, false);
    expect(useToastStore().toasts.at(-1)?.message).toBe('Synced PETS: 1 inserted, 1 updated, 0 deleted');
    expect(api.compareData).toHaveBeenCalledTimes(2);
    expect(page().find('[data-testid="compare-summary"]').text()).toBe('✓ Identical: 3 rows, every chunk matched.');
    expect(page().find('[data-list="different"]').exists()).toBe(false);
  });

  it('refuses the same table on both sides and keeps the form after a failed compare', async () => {
    api.compareData.mockRejectedValue('no key');
    await open();
    await page().find('#compare-target-conn').setValue('pg');
    await flushPromises();
    expect((page().find('#compare-target-table').element as HTMLSelectElement).value).toBe('public.pets');
    expect(page().text()).toContain('Pick two different tables.');
    expect(page().find('#compare-run').attributes('disabled')).toBeDefined();
    await page().find('#compare-target-conn').setValue('my');
    await flushPromises();
    await page().find('#compare-run').trigger('click');
    await flushPromises();
    expect(page().find('[data-testid="compare-error"]').text()).toBe('no key');
    expect((page().find('#compare-source-table').element as HTMLSelectElement).value).toBe('public.pets');
  });
});
