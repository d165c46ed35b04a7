import { DOMWrapper, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({ exportDatabase: vi.fn(), cancelJob: vi.fn() }));
const pickSavePath = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', () => ({
  api,
  pickSavePath,
  errorText: (error: unknown) => String(error),
  listen: () => Promise.resolve(() => {}),
}));

const { default: ExportDatabaseModal } = await import('./ExportDatabaseModal.vue');
const { useConnectionsStore } = await import('../../stores/connections');
const { useJobsStore } = await import('../../stores/jobs');

// The dialog is teleported to the document body.
const page = () => new DOMWrapper(document.body);
const mounted: VueWrapper[] = [];

beforeEach(() => {
  vi.clearAllMocks();
  while (mounted.length > 0) mounted.pop()!.unmount();
  setActivePinia(createPinia());
  useConnectionsStore().connections = [
    { id: 'pg', name: 'shop: live', engine: 'postgres' },
    { id: 'my', name: 'crm', engine: 'mysql' },
  ] as never;
});

async function exportWith(id: string, ticks: string[]) {
  mounted.push(mount(ExportDatabaseModal, { props: { connectionId: id }, attachTo: document.body }));
  const wrapper = page();
  for (const label of ticks) {
    const box = wrapper.findAll('label.check').find((row) => row.text().startsWith(label))!;
    await box.find('input').setValue(!(box.find('input').element as HTMLInputElement).checked);
  }
  await wrapper.find('#export-db-start').trigger('click');
  return wrapper;
}

describe('ExportDatabaseModal', () => {
  it('runs the export as a job with COPY blocks and gzip on PostgreSQL, then shows the summary', async () => {
    pickSavePath.mockResolvedValue('/tmp/out/shop.sql.gz');
    api.exportDatabase.mockResolvedValue({ tables: 3, rows: 120, order: [], cycles: [], warnings: ['careful'] });
    const wrapper = await exportWith('pg', ['PostgreSQL COPY', 'Compress']);
    await vi.waitFor(() => expect(wrapper.find('[data-testid="export-db-summary"]').exists()).toBe(true));
    expect(pickSavePath).toHaveBeenCalledWith({
      title: 'Export database',
      defaultPath: 'shop- live-dump.sql.gz',
      filters: [{ name: 'SQL (gzip)', extensions: ['gz'] }],
    });
    const [id, path, options, jobId] = api.exportDatabase.mock.calls[0]!;
    expect([id, path, options]).toEqual(['pg', '/tmp/out/shop.sql.gz', { data: true, copy: true, gzip: true }]);
    const job = useJobsStore().jobs[0]!;
    expect([job.id, job.kind, job.label, job.status]).toEqual([
      jobId,
      'export',
      'Export database → shop.sql.gz',
      'done',
    ]);
    expect(wrapper.text()).toContain('Exported 3 tables and 120 rows');
    expect(wrapper.text()).toContain('careful');
    expect(wrapper.find('#export-db-start').exists()).toBe(false);
  });

  it('offers COPY on PostgreSQL only and sends it as false without the data', async () => {
    pickSavePath.mockResolvedValue('/tmp/crm.sql');
    api.exportDatabase.mockResolvedValue({ tables: 1, rows: 0, order: [], cycles: [], warnings: [] });
    const mysql = await exportWith('my', []);
    await vi.waitFor(() => expect(mysql.text()).toContain('Exported 1 table'));
    expect(mysql.text()).not.toContain('COPY');
    await vi.waitFor(() => expect(api.exportDatabase).toHaveBeenCalledTimes(1));
    expect(api.exportDatabase.mock.calls[0]![2]).toEqual({ data: true, copy: false, gzip: false });
    mounted.pop()!.unmount();

    const postgres = await exportWith('pg', ['PostgreSQL COPY', 'Include the data']);
    await vi.waitFor(() => expect(api.exportDatabase).toHaveBeenCalledTimes(2));
    expect(api.exportDatabase.mock.calls[1]![2]).toEqual({ data: false, copy: false, gzip: false });
    await vi.waitFor(() => expect(postgres.text()).toContain('Exported 1 table (schema only)'));
  });

  it('keeps the dialog open with the error, and does nothing when the save dialog is cancelled', async () => {
    pickSavePath.mockResolvedValueOnce(null);
    const wrapper = await exportWith('pg', []);
    expect(api.exportDatabase).not.toHaveBeenCalled();
    pickSavePath.mockResolvedValueOnce('/tmp/x.sql');
    api.exportDatabase.mockRejectedValue('Cancelled. The partial file was removed.');
    await wrapper.find('#export-db-start').trigger('click');
    await vi.waitFor(() =>
      expect(wrapper.find('[role="alert"]').text()).toBe('Cancelled. The partial file was removed.'),
    );
    expect(useJobsStore().jobs[0]!.status).toBe('cancelled');
    expect(wrapper.find('#export-db-start').exists()).toBe(true);
  });
});
