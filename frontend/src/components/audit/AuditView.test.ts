import { DOMWrapper, flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ auditQuery: vi.fn(), auditVerify: vi.fn(), auditExportCsv: vi.fn() }));
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, pickSavePath: vi.fn(), api: bridge };
});

import AuditView from './AuditView.vue';

function records(count: number, from: number) {
  return Array.from({ length: count }, (_, index) => ({
    seq: from + index,
    ts: '2026-12-17T10:00:00.000Z',
    actor: 'gui',
    class: 'write',
    action: 'run',
    sql: 'update t set a = ?',
    outcome: 'ok',
    hash: 'h',
  }));
}

beforeEach(() => {
  setActivePinia(createPinia());
  for (const fn of Object.values(bridge)) fn.mockReset();
  document.body.innerHTML = '';
  bridge.auditVerify.mockResolvedValue({ ok: true, records: 450, problems: [] });
  bridge.auditQuery.mockImplementation((_filter, offset: number, limit: number) =>
    Promise.resolve({ records: records(Math.min(limit, 450 - offset), offset), total: 450 }),
  );
});
afterEach(() => vi.useRealTimers());

// The modal is put under the page's body, outside the mounted wrapper.
const find = (css: string) => new DOMWrapper(document.querySelector(css));
const rows = () => document.querySelectorAll('.audit-row');

describe('AuditView', () => {
  // Hundreds of table rows: slow to mount on a loaded machine, hence the longer limit.
  it('pages 450 records by 200 and drops "Show more" at the end', { timeout: 20_000 }, async () => {
    mount(AuditView, { attachTo: document.body });
    await flushPromises();
    const more = () => find('[data-action="audit-more"]');
    for (const shown of [200, 400]) {
      expect(rows()).toHaveLength(shown);
      await more().trigger('click');
      await flushPromises();
    }
    expect(rows()).toHaveLength(450);
    expect(more().exists()).toBe(false);
    expect(find('[data-testid="audit-verification"]').text()).toBe('Verified: 450 records, chain intact.');
  });

  it('loads the first page once, 250 ms after the last keystroke', async () => {
    mount(AuditView, { attachTo: document.body });
    await flushPromises();
    vi.useFakeTimers();
    bridge.auditQuery.mockClear();
    const search = find('[data-filter="text"]');
    for (const text of ['u', 'us', 'use', 'user', 'users']) {
      await search.setValue(text);
      vi.advanceTimersByTime(100);
    }
    expect(bridge.auditQuery).not.toHaveBeenCalled();
    vi.advanceTimersByTime(150);
    expect(bridge.auditQuery).toHaveBeenCalledTimes(1);
    expect(bridge.auditQuery).toHaveBeenCalledWith({ text: 'users' }, 0, 200);
  });

  it('shows a failed load above the table and keeps the list', async () => {
    mount(AuditView, { attachTo: document.body });
    await flushPromises();
    bridge.auditQuery.mockRejectedValueOnce({ message: "the audit log isn't open" });
    await find('[data-action="audit-refresh"]').trigger('click');
    await flushPromises();
    expect(find('[data-testid="audit-error"]').text()).toBe("the audit log isn't open");
    expect(rows()).toHaveLength(200);
  });
});
