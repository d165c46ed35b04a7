import { DOMWrapper, flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({
  copyPlan: vi.fn(),
  listTables: vi.fn(),
  tableStructure: vi.fn(),
  copyStart: vi.fn(),
  cancelJob: vi.fn(),
  typemapOverrides: vi.fn(),
  saveTypemapOverrides: vi.fn(),
}));
vi.mock('../../bridge/commands', () => ({
  api,
  errorText: (error: unknown) => String(error),
  listen: () => Promise.resolve(() => {}),
}));

const { default: CopyToConnectionModal } = await import('./CopyToConnectionModal.vue');
const { useConnectionsStore } = await import('../../stores/connections');
const { useJobsStore } = await import('../../stores/jobs');
const { useWorkspaceStore } = await import('../../stores/workspace');

const page = () => new DOMWrapper(document.body);
const mounted: VueWrapper[] = [];
const source = { kind: 'table', table: { schema: 'public', name: 'pets', kind: 'table' } } as const;
const planOf = (name: string) => ({
  columns: [{ name, dataType: 'integer', nullable: false, isPk: true, sourceType: 'int4', warnings: [] }],
  suggestedName: 'pets',
  rows: 3,
  warnings: [],
});

beforeEach(() => {
  vi.clearAllMocks();
  while (mounted.length > 0) mounted.pop()!.unmount();
  document.body.innerHTML = '';
  setActivePinia(createPinia());
  useConnectionsStore().connections = [
    { id: 'pg', name: 'Dev', engine: 'postgres' },
    { id: 'my', name: 'Maria', engine: 'mysql' },
    { id: 'live', name: 'Live', engine: 'postgres', isProduction: true },
  ] as never;
  useWorkspaceStore().conns = [
    { id: 'pg', paradigm: 'sql' },
    { id: 'my', paradigm: 'sql' },
    { id: 'live', paradigm: 'sql' },
  ] as never;
  api.listTables.mockResolvedValue([]);
});

function open() {
  const wrapper = mount(CopyToConnectionModal, { props: { sourceId: 'pg', source }, attachTo: document.body });
  mounted.push(wrapper);
  return wrapper;
}

describe('CopyToConnectionModal', () => {
  it('shows only the plan of the target chosen last when an earlier plan answers late', async () => {
    const answers: Record<string, (plan: unknown) => void> = {};
    api.copyPlan.mockImplementation(
      (_source: string, _what: unknown, target: string) => new Promise((resolve) => (answers[target] = resolve)),
    );
    open();
    await page().find('#copy-target').setValue('my');
    await page().find('#copy-target').setValue('live');
    answers.live!(planOf('second'));
    await flushPromises();
    answers.my!(planOf('first'));
    await flushPromises();
    const names = page()
      .findAll('[data-testid="copy-columns"] tbody input.cell-input')
      .map((input) => (input.element as HTMLInputElement).value);
    expect(names).toEqual(['second', 'integer']);
    expect(page().text()).toContain('“Live” is a PRODUCTION connection');
  });

  it('asks for the production name, then copies with the confirmation and reports the summary', async () => {
    api.copyPlan.mockResolvedValue(planOf('id'));
    api.copyStart.mockResolvedValue({ inserted: 3, table: 'pets_copy', created: true, elapsedMs: 400, method: 'COPY' });
    const wrapper = open();
    await page().find('#copy-target').setValue('live');
    await flushPromises();
    await page().find('#copy-table-name').setValue('pets_copy');
    await page().find('#copy-start').trigger('click');
    expect(page().text()).toContain(
      'This creates table “pets_copy” and copies the rows of public.pets into the PRODUCTION database “Live”.',
    );
    expect(api.copyStart).not.toHaveBeenCalled();
    await page().find('#danger-field').setValue('Live');
    await page().findAll('.modal-foot .btn-danger').at(-1)!.trigger('click');
    await flushPromises();
    const [jobId, from, to, request, confirmed] = api.copyStart.mock.calls[0]!;
    expect([from, to, confirmed]).toEqual(['pg', 'live', true]);
    expect(request).toMatchObject({ create: { name: 'pets_copy' }, mode: 'insert' });
    expect(useJobsStore().jobs[0]).toMatchObject({
      id: jobId,
      kind: 'copy',
      label: 'Copy public.pets → pets_copy (Live)',
      summary: 'Copied 3 rows into pets_copy (new table) in 0.4 s · COPY',
    });
    expect(page().find('[data-testid="copy-done"]').text()).toBe(
      '✓ Copied 3 rows into pets_copy (new table) in 0.4 s · COPY',
    );
    expect(wrapper.emitted('done')).toEqual([['live']]);
  });

  it('returns to the choices with the error when the copy fails, and emits nothing for a hidden copy', async () => {
    api.copyPlan.mockResolvedValue(planOf('id'));
    api.copyStart.mockRejectedValueOnce('duplicate key');
    const wrapper = open();
    await page().find('#copy-target').setValue('my');
    await flushPromises();
    await page().find('#copy-start').trigger('click');
    await flushPromises();
    expect(page().find('[data-testid="copy-error"]').text()).toBe('duplicate key');
    expect((page().find('#copy-table-name').element as HTMLInputElement).value).toBe('pets');

    let finish: (value: unknown) => void = () => {};
    api.copyStart.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
    await page().find('#copy-start').trigger('click');
    await flushPromises();
    expect(page().find('[data-testid="copy-progress"]').text()).toBe('0 rows');
    await page().find('[data-action="copy-hide"]').trigger('click');
    finish({ inserted: 1, table: 'pets', created: true, elapsedMs: 10, method: 'INSERT' });
    await flushPromises();
    expect(wrapper.emitted('close')).toHaveLength(1);
    expect(wrapper.emitted('done')).toBeUndefined();
    expect(useJobsStore().jobs.at(-1)?.status).toBe('done');
  });

  it('maps an existing table by name and warns about a NOT NULL column nothing fills', async () => {
    api.copyPlan.mockResolvedValue(planOf('ID'));
    api.listTables.mockResolvedValue([{ schema: null, name: 'animals', kind: 'table' }]);
    api.tableStructure.mockResolvedValue({
      columns: [
        { name: 'id', dataType: 'int', nullable: false, isPk: true, isComputed: false },
        { name: 'label', dataType: 'text', nullable: false, isPk: false, isComputed: false },
      ],
    });
    open();
    await page().find('#copy-target').setValue('my');
    await flushPromises();
    await page().find('[data-kind="existing"]').trigger('click');
    expect(page().find('[data-testid="copy-reason"]').text()).toBe('Choose the target table.');
    await page().find('#copy-existing-table').setValue('animals');
    await flushPromises();
    expect((page().find('select[data-column="ID"]').element as HTMLSelectElement).value).toBe('id');
    expect(page().find('[data-testid="copy-warnings"]').text()).toBe(
      'label is NOT NULL and has no default, but nothing fills it.',
    );
    expect(page().find('[data-testid="copy-reason"]').exists()).toBe(false);
  });
});
