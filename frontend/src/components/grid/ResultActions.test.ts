import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import ResultActions from './ResultActions.vue';
import { useToastStore } from '../../stores/toast';

const calls = vi.hoisted(() => ({
  pickSavePath: vi.fn(),
  writeTextFile: vi.fn(),
  writeXlsxFile: vi.fn(),
}));

vi.mock('../../bridge/commands', async (original) => ({
  ...(await original<typeof import('../../bridge/commands')>()),
  api: { writeTextFile: calls.writeTextFile, writeXlsxFile: calls.writeXlsxFile },
  pickSavePath: calls.pickSavePath,
}));

const rows = [
  ['a,b', '12345678901234567890.01'],
  [null, '-5'],
];

function mountActions(extra: Record<string, unknown> = {}) {
  return mount(ResultActions, {
    props: {
      columns: ['name', 'amount'],
      rows: () => rows,
      rowCount: rows.length,
      columnTypes: ['text', 'numeric'],
      numericColumns: [false, true],
      selected: null,
      selectedRows: () => [],
      selectedCount: 0,
      rowsScope: 'all',
      table: 'sales',
      ...extra,
    },
    attachTo: document.body,
  });
}

async function pickCsv(wrapper: ReturnType<typeof mountActions>): Promise<void> {
  await wrapper.get('[data-testid="result-actions"]').trigger('click');
  await flushPromises();
  (document.querySelector('[data-testid="export-csv"]') as HTMLButtonElement).click();
  await flushPromises();
}

describe('ResultActions exports', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    document.body.innerHTML = '';
    for (const call of Object.values(calls)) call.mockReset();
  });

  it('writes CSV only to the path the save dialog answered', async () => {
    calls.pickSavePath.mockResolvedValue('/chosen/sales.csv');
    calls.writeTextFile.mockResolvedValue(undefined);
    const wrapper = mountActions();
    await pickCsv(wrapper);
    expect(calls.pickSavePath).toHaveBeenCalledWith({
      defaultPath: 'sales.csv',
      filters: [{ name: 'CSV', extensions: ['csv'] }],
    });
    expect(calls.writeTextFile).toHaveBeenCalledWith(
      '/chosen/sales.csv',
      'name,amount\n"a,b",12345678901234567890.01\n,-5',
    );
    expect(wrapper.get('[data-testid="result-export-status"]').text()).toBe('Exported 2 rows');
    wrapper.unmount();
  });

  it('does nothing when the dialog is cancelled', async () => {
    calls.pickSavePath.mockResolvedValue(null);
    const wrapper = mountActions();
    await pickCsv(wrapper);
    expect(calls.writeTextFile).not.toHaveBeenCalled();
    expect(wrapper.find('[data-testid="result-export-status"]').exists()).toBe(false);
    wrapper.unmount();
  });

  it('shows a failed write', async () => {
    calls.pickSavePath.mockResolvedValue('/chosen/sales.csv');
    calls.writeTextFile.mockRejectedValue({ kind: 'io', message: 'disk full' });
    const wrapper = mountActions();
    await pickCsv(wrapper);
    expect(wrapper.get('[data-testid="result-export-status"]').text()).toBe('Export failed: disk full');
    wrapper.unmount();
  });

  it('sends a truncated result to the full export and says it is the full result', async () => {
    calls.pickSavePath.mockResolvedValue('/chosen/sales.csv');
    const serverExport = vi.fn().mockResolvedValue({ rows: 5000, warnings: [] });
    const wrapper = mountActions({ rowsScope: 'shown', serverExport });
    await pickCsv(wrapper);
    expect(serverExport).toHaveBeenCalledWith('csv', '/chosen/sales.csv', null, null);
    expect(calls.writeTextFile).not.toHaveBeenCalled();
    expect(wrapper.get('[data-testid="result-export-status"]').text()).toBe('Exported 5,000 rows');
    wrapper.unmount();
  });

  it("shows each of the file's warnings as a note", async () => {
    calls.pickSavePath.mockResolvedValue('/chosen/sales.csv');
    const warnings = ['column v: declared without a type, its blobs are written as base64 text', 'column d: NaN'];
    const wrapper = mountActions({ serverExport: vi.fn().mockResolvedValue({ rows: 2, warnings }) });
    await pickCsv(wrapper);
    expect(wrapper.get('[data-testid="result-export-status"]').text()).toBe('Exported 2 rows');
    expect(useToastStore().toasts.map((toast) => [toast.kind, toast.message])).toEqual(
      warnings.map((warning) => ['info', `Note: ${warning}`]),
    );
    wrapper.unmount();
  });
});
