import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({
  tableStructure: vi.fn(),
  importOpen: vi.fn(),
  importPreview: vi.fn(),
  importStart: vi.fn(),
  revealImportRejects: vi.fn(),
  cancelJob: vi.fn(),
}));
const pickOpenPath = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', () => ({
  api,
  pickOpenPath,
  errorText: (error: unknown) => (error instanceof Error ? error.message : String(error)),
  listen: () => Promise.resolve(() => {}),
}));

const { default: ImportWizard } = await import('./ImportWizard.vue');
const { useJobsStore } = await import('../../stores/jobs');

const orders = { schema: 'public', name: 'orders', kind: 'table' };
const preview = {
  options: { format: 'csv', delimiter: ',' },
  columns: [
    { name: 'ID', sqlType: 'integer', inferred: { kind: 'integer', nullable: false, maxLen: 1 } },
    { name: 'Full Name', sqlType: 'text', inferred: { kind: 'text', nullable: true, maxLen: 4 } },
  ],
  rows: [
    [1, 'Anna'],
    [2, null],
  ],
  more: false,
  sampled: 2,
  warnings: [],
  sheets: [],
};

beforeEach(() => {
  vi.clearAllMocks();
  setActivePinia(createPinia());
  pickOpenPath.mockResolvedValue('/data/Sales 2024.csv');
  api.importOpen.mockResolvedValue({ token: 'tok', name: 'Sales 2024.csv', bytes: 2048 });
  api.importPreview.mockResolvedValue(preview);
  api.tableStructure.mockResolvedValue({
    columns: [
      { name: 'id', dataType: 'integer', nullable: false, isPk: true, isComputed: false },
      { name: 'full_name', dataType: 'text', nullable: true, isPk: false, isComputed: false },
    ],
    indexes: [],
  });
});

function wizard(table: typeof orders | null) {
  return mount(ImportWizard, {
    props: { connectionId: 'c1', connectionName: 'Shop', isProduction: false, table },
    attachTo: document.body,
  });
}
const step = () => document.querySelector<HTMLElement>('[data-testid="import-wizard"]')?.dataset.step;
const press = async (action: string) => {
  document.querySelector<HTMLButtonElement>(`[data-action="${action}"]`)!.click();
  await flushPromises();
};
const errorShown = () => document.querySelector('[data-testid="import-error"]')?.textContent;

describe('ImportWizard', () => {
  it('detects, maps by name and imports into an existing table as a job, then shows the summary', async () => {
    api.importStart.mockResolvedValue({
      inserted: 2,
      rejected: 0,
      sequencesFixed: ['id'],
      method: 'COPY',
      elapsedMs: 300,
      warnings: [],
      table: 'orders',
      created: false,
    });
    const wrapper = wizard(orders);
    await flushPromises();
    await press('import-choose-file');
    expect(api.importPreview).toHaveBeenCalledWith('tok', {}, true, 'c1');
    expect(step()).toBe('options');
    for (const next of ['preview', 'mapping', 'mode']) {
      await press('import-next');
      expect(step()).toBe(next);
    }
    await press('import-start');
    const [job] = useJobsStore().jobs;
    expect(job).toMatchObject({ kind: 'import', label: 'Sales 2024.csv → orders', status: 'done' });
    expect(api.importStart).toHaveBeenCalledWith(
      'c1',
      job!.id,
      'tok',
      {
        table: orders,
        read: preview.options,
        mapping: [
          { source: 0, target: 'id' },
          { source: 1, target: 'full_name' },
        ],
        mode: 'insert',
        keys: [],
        onError: 'abort',
      },
      false,
    );
    expect(step()).toBe('summary');
    expect(document.querySelector('[data-testid="import-summary"]')?.textContent).toContain(
      '2 rows imported into orders · 0.3 s via COPY',
    );
    expect(job!.summary).toBe('2 rows imported into orders · 0.3 s via COPY');
    expect(wrapper.emitted('done')).toEqual([['orders']]);
    wrapper.unmount();
  });

  it('goes back to the mode step with every choice kept when the import fails', async () => {
    api.importStart.mockRejectedValue(new Error('invalid input syntax for type integer — check the column types'));
    const wrapper = wizard(null);
    await flushPromises();
    await press('import-choose-file');
    for (let index = 0; index < 3; ++index) await press('import-next');
    document.querySelector<HTMLInputElement>('[data-on-error="reject"]')!.click();
    await flushPromises();
    await press('import-start');
    expect(step()).toBe('mode');
    expect(errorShown()).toBe('invalid input syntax for type integer — check the column types');
    expect(document.querySelector<HTMLInputElement>('[data-on-error="reject"]')!.checked).toBe(true);
    expect(useJobsStore().jobs[0]!.status).toBe('error');
    expect(api.importStart.mock.calls[0]![3]).toMatchObject({
      create: { name: 'sales_2024' },
      mode: 'insert',
      onError: 'reject',
    });
    expect(wrapper.emitted('done')).toBeUndefined();
    wrapper.unmount();
  });

  it.each([
    ['reading the file fails: back on the file step', null, 'file', 'file gone — choose it again'],
    ['the table cannot be read', orders, 'file', "Couldn't read the table's columns: no such table"],
  ])('%s', async (_case, table, expected, message) => {
    api.importPreview.mockRejectedValue(new Error('file gone — choose it again'));
    api.tableStructure.mockRejectedValue(new Error('no such table'));
    const wrapper = wizard(table);
    await flushPromises();
    if (table === null) await press('import-choose-file');
    expect(step()).toBe(expected);
    expect(errorShown()).toBe(message);
    wrapper.unmount();
  });

  it('does nothing when the open dialog is cancelled', async () => {
    pickOpenPath.mockResolvedValue(null);
    const wrapper = wizard(null);
    await press('import-choose-file');
    expect(api.importOpen).not.toHaveBeenCalled();
    expect([step(), errorShown()]).toEqual(['file', undefined]);
    wrapper.unmount();
  });
});
