import { DOMWrapper, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const api = vi.hoisted(() => ({ previewDdl: vi.fn(), applyDdl: vi.fn() }));
vi.mock('../../bridge/commands', () => ({ api, errorText: (error: unknown) => String(error) }));

const { default: TableDdlFlow } = await import('./TableDdlFlow.vue');
const { useConnectionsStore } = await import('../../stores/connections');
const { useSettingsStore } = await import('../../stores/settings');

// The dialogs are teleported to the document body.
const page = () => new DOMWrapper(document.body);
const mounted: VueWrapper[] = [];
const readOnlyRefusal =
  'This connection is read-only — writes are blocked. Turn off “Read-only” in the connection settings to allow changes.';

beforeEach(() => {
  vi.clearAllMocks();
  while (mounted.length > 0) mounted.pop()!.unmount();
  setActivePinia(createPinia());
  useConnectionsStore().connections = [
    { id: 'ro', name: 'reports', engine: 'postgres', readOnly: true },
    { id: 'rw', name: 'shop', engine: 'postgres' },
  ] as never;
  useSettingsStore().rails.warnDropTruncate = true;
  api.previewDdl.mockResolvedValue('TRUNCATE TABLE "public"."orders"');
});

async function executeTruncate(connId: string) {
  const wrapper = mount(TableDdlFlow, {
    props: { connId, table: { schema: 'public', name: 'orders' } as never, op: 'truncateTable' },
    attachTo: document.body,
  });
  mounted.push(wrapper);
  const execute = await vi.waitFor(() => {
    const button = page()
      .findAll('button')
      .find((candidate) => candidate.text() === 'Execute');
    if (!button) throw new Error('no Execute yet');
    return button;
  });
  await execute.trigger('click');
  return wrapper;
}

describe('TableDdlFlow', () => {
  it('on a read-only connection says the refusal before asking for the typed name', async () => {
    api.applyDdl.mockRejectedValue(readOnlyRefusal);
    const wrapper = await executeTruncate('ro');
    await vi.waitFor(() => expect(wrapper.emitted('failed')).toEqual([[readOnlyRefusal]]));
    expect(page().text()).not.toContain('to confirm');
  });

  it('on a writable connection asks for the typed name before anything runs', async () => {
    await executeTruncate('rw');
    await vi.waitFor(() => expect(page().text()).toContain('to confirm'));
    expect(api.applyDdl).not.toHaveBeenCalled();
  });
});
