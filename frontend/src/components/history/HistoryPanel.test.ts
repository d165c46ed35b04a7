import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const searchHistory = vi.hoisted(() => vi.fn());
const clearHistory = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: { searchHistory, clearHistory } };
});

import { useWorkspaceStore } from '../../stores/workspace';
import HistoryPanel from './HistoryPanel.vue';

function entries(count: number, from = 0) {
  return Array.from({ length: count }, (_, index) => ({
    connectionId: 'c',
    sql: `select ${from + index}`,
    startedAtMs: Date.now(),
    durationMs: 1,
    status: 'ok',
  }));
}

// The store's open connection, set directly: the panel only reads `activeId`.
function panel(activeId = 'c') {
  const workspace = useWorkspaceStore();
  (workspace as unknown as { activeId: string | null }).activeId = activeId;
  return mount(HistoryPanel, { attachTo: document.body });
}

beforeEach(() => {
  setActivePinia(createPinia());
  searchHistory.mockReset();
  clearHistory.mockReset();
  document.body.innerHTML = '';
});
afterEach(() => vi.useRealTimers());

describe('HistoryPanel', () => {
  it('pages 230 entries by 100 and drops the button at the end', { timeout: 20_000 }, async () => {
    searchHistory.mockImplementation((_c, _q, _s, limit: number, offset: number) =>
      Promise.resolve({ entries: entries(Math.min(limit, 230 - offset), offset), total: 230 }),
    );
    const wrapper = panel();
    await flushPromises();
    const more = () => wrapper.find('button.more');
    expect(wrapper.findAll('.history-entry')).toHaveLength(100);
    expect(more().text()).toBe('Show more (130 older)');
    await more().trigger('click');
    await flushPromises();
    expect(wrapper.findAll('.history-entry')).toHaveLength(200);
    await more().trigger('click');
    await flushPromises();
    expect(wrapper.findAll('.history-entry')).toHaveLength(230);
    expect(more().exists()).toBe(false);
    expect(searchHistory.mock.calls.map((call) => call[4])).toEqual([0, 100, 200]);
  });

  it('shows only the answer of the latest search', async () => {
    vi.useFakeTimers();
    const answers: ((value: unknown) => void)[] = [];
    searchHistory.mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
    const wrapper = panel();
    answers[0]?.({ entries: [], total: 0 });
    await flushPromises();
    await wrapper.find('[data-testid="history-search"]').setValue('old');
    vi.advanceTimersByTime(150);
    await wrapper.find('[data-testid="history-search"]').setValue('new');
    vi.advanceTimersByTime(150);
    expect(searchHistory.mock.calls.map((call) => call[1])).toEqual(['', 'old', 'new']);
    answers[2]?.({ entries: [{ ...entries(1)[0], sql: 'select new' }], total: 1 });
    await flushPromises();
    answers[1]?.({ entries: [{ ...entries(1)[0], sql: 'select old' }], total: 1 });
    await flushPromises();
    expect(wrapper.findAll('.entry-sql').map((sql) => sql.text())).toEqual(['select new']);
  });

  it('sends the status filter and hides clearing while it is set', async () => {
    searchHistory.mockResolvedValue({ entries: entries(2), total: 2 });
    const wrapper = panel();
    await flushPromises();
    expect(wrapper.find('[data-action="clear-history"]').exists()).toBe(true);
    await wrapper.find('[data-filter="error"]').trigger('click');
    await flushPromises();
    expect(searchHistory.mock.calls.at(-1)?.[2]).toBe('error');
    expect(wrapper.find('[data-action="clear-history"]').exists()).toBe(false);
  });

  it('clears only on a second click that follows without leaving the button', async () => {
    searchHistory.mockResolvedValue({ entries: entries(2), total: 2 });
    clearHistory.mockResolvedValue(undefined);
    const wrapper = panel();
    await flushPromises();
    const clear = () => wrapper.find('[data-action="clear-history"]');
    await clear().trigger('click');
    expect(clear().text()).toBe("Click again to delete this connection's history");
    await clear().trigger('mouseleave');
    await clear().trigger('click');
    expect(clearHistory).not.toHaveBeenCalled();
    await clear().trigger('click');
    await flushPromises();
    expect(clearHistory).toHaveBeenCalledWith('c');
    expect(wrapper.findAll('.history-entry')).toHaveLength(0);
    expect(wrapper.text()).toContain('No history yet.');
  });

  it('emits the SQL of a clicked entry', async () => {
    searchHistory.mockResolvedValue({ entries: entries(1), total: 1 });
    const wrapper = panel();
    await flushPromises();
    await wrapper.find('.history-entry').trigger('click');
    expect(wrapper.emitted('pick')).toEqual([['select 0']]);
  });
});
