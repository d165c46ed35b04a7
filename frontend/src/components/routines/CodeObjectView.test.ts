import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const objectDefinition = vi.hoisted(() => vi.fn());
const objectScript = vi.hoisted(() => vi.fn());
const objectDependencies = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: { objectDefinition, objectScript, objectDependencies } };
});

import { useConnectionsStore } from '../../stores/connections';
import { useQueriesStore } from '../../stores/queries';
import { useWorkspaceStore } from '../../stores/workspace';
import CodeObjectView from './CodeObjectView.vue';

const kView = { schema: 'public', name: 'v', kind: 'view', signature: null };

function dialog(engine: string, object: Record<string, unknown> = kView) {
  useConnectionsStore().connections = [{ id: 'c', name: 'Shop', engine, color: 'red', isProduction: false }];
  // Only the entry matters here; its schema reads fail against the mocked bridge.
  useWorkspaceStore()
    .addConnection('c', 'sql')
    .catch(() => {});
  return mount(CodeObjectView, {
    props: { connId: 'c', object: object as never },
    attachTo: document.body,
    global: { stubs: { SqlEditor: true } },
  });
}

const button = (action: string) => document.querySelector<HTMLButtonElement>(`[data-action="${action}"]`);
const text = () => document.body.textContent ?? '';

beforeEach(() => {
  setActivePinia(createPinia());
  objectDefinition.mockReset();
  objectScript.mockReset();
  objectDependencies.mockReset();
  document.body.innerHTML = '';
});

describe('CodeObjectView', () => {
  it('edits in a tab bound to the object, which becomes the main tab', async () => {
    objectDefinition.mockResolvedValue('SELECT 1');
    objectScript.mockResolvedValue('CREATE OR REPLACE VIEW v AS SELECT 1');
    const wrapper = dialog('postgres');
    await vi.waitFor(() => expect(document.querySelector('[data-testid="code-object-definition"]')).not.toBeNull());
    button('edit-object')!.click();
    await vi.waitFor(() => expect(wrapper.emitted('close')).toHaveLength(1));
    const tab = useQueriesStore().tabs[0]!;
    expect([tab.title, tab.sql, tab.boundObject?.object]).toEqual([
      'Edit v',
      'CREATE OR REPLACE VIEW v AS SELECT 1',
      kView,
    ]);
    expect(objectScript).toHaveBeenCalledWith('c', kView, 'edit');
    expect(useWorkspaceStore().mainTab).toBe(tab.id);
    wrapper.unmount();
  });

  it('scripts DROP into a new tab titled by the bare name', async () => {
    objectDefinition.mockResolvedValue('SELECT 1');
    objectScript.mockResolvedValue('DROP VIEW "public"."v";');
    const wrapper = dialog('postgres');
    button('script-drop')!.click();
    await vi.waitFor(() => expect(wrapper.emitted('close')).toHaveLength(1));
    const tab = useQueriesStore().tabs[0]!;
    expect([tab.title, tab.boundObject ?? null]).toEqual(['DROP v', null]);
    wrapper.unmount();
  });

  it('keeps the dialog open with the error when a script fails', async () => {
    objectDefinition.mockResolvedValue('SELECT 1');
    objectScript.mockRejectedValue({ kind: 'queryError', message: 'permission denied' });
    const wrapper = dialog('postgres');
    button('script-create')!.click();
    await vi.waitFor(() => expect(text()).toContain('permission denied'));
    expect(wrapper.emitted('close')).toBeUndefined();
    expect(useQueriesStore().tabs).toHaveLength(0);
    wrapper.unmount();
  });

  it('says so when the server keeps no definition', async () => {
    objectDefinition.mockResolvedValue(null);
    const wrapper = dialog('sqlite', { kind: 'trigger', schema: null, name: 't', signature: 'orders' });
    await vi.waitFor(() =>
      expect(text()).toContain(
        'No definition is available for this trigger (it may be gone, or need a privilege to read).',
      ),
    );
    expect(text()).toContain('trigger on orders');
    expect([button('edit-object'), button('execute-object'), button('copy-definition')!.disabled]).toEqual([
      expect.anything(),
      null,
      true,
    ]);
    wrapper.unmount();
  });

  describe('dependencies', () => {
    const kFn = { kind: 'function', schema: 'public', name: 'f', signature: '' };
    const kOrders = { kind: 'table', schema: 'public', name: 'orders', signature: null };
    const edge = (object: Record<string, unknown>, via: string | null = null) => ({ object, via });

    async function showDependencies(object: Record<string, unknown> = kView) {
      objectDefinition.mockResolvedValue('SELECT 1');
      const wrapper = dialog('postgres', object);
      document.querySelector<HTMLButtonElement>('[data-tab="dependencies"]')!.click();
      await vi.waitFor(() => expect(document.querySelector('[data-section="referencedBy"]')).not.toBeNull());
      return wrapper;
    }

    const expand = (key: string) =>
      document.querySelector<HTMLButtonElement>(`[data-lineage="${key}"] > .lineage-row .lineage-expand`);

    it('lists both directions, stops at a cycle and expands a row once', async () => {
      objectDependencies.mockResolvedValueOnce({
        dependsOn: [edge(kOrders, 'FROM')],
        referencedBy: [],
        note: 'Types are not tracked.',
      });
      const wrapper = await showDependencies();
      expect(text()).toContain('Depends on 1');
      expect(text()).toContain('table · FROM');
      expect(text()).toContain('Used by 0');
      expect(text()).toContain('Nothing recorded uses it.');
      expect(text()).toContain('Types are not tracked.');
      objectDependencies.mockResolvedValueOnce({ dependsOn: [edge(kView)], referencedBy: [edge(kFn)] });
      expand('table:public.orders()')!.click();
      await vi.waitFor(() => expect(document.querySelector('[data-lineage="view:public.v()"]')).not.toBeNull());
      const cycle = document.querySelector('[data-lineage="view:public.v()"] .lineage-cycle');
      expect([cycle?.textContent, cycle?.getAttribute('title')]).toEqual(['↻', 'Already shown above (a cycle)']);
      expect(document.querySelector('[data-lineage="function:public.f()"]')).toBeNull();
      expand('table:public.orders()')!.click();
      expand('table:public.orders()')!.click();
      await Promise.resolve();
      expect(objectDependencies).toHaveBeenCalledTimes(2);
      wrapper.unmount();
    });

    it('says so when the server records nothing further, and shows a failed expansion', async () => {
      objectDependencies
        .mockResolvedValueOnce({ dependsOn: [edge(kOrders), edge(kFn)], referencedBy: [] })
        .mockResolvedValueOnce({ dependsOn: [], referencedBy: [] })
        .mockRejectedValueOnce({ kind: 'queryError', message: 'no privilege' });
      const wrapper = await showDependencies();
      expand('table:public.orders()')!.click();
      await vi.waitFor(() => expect(text()).toContain('nothing further'));
      expand('function:public.f()')!.click();
      await vi.waitFor(() => expect(text()).toContain('no privilege'));
      wrapper.unmount();
    });

    it('opens a table in the workspace and another object in the dialog', async () => {
      objectDependencies.mockResolvedValue({ dependsOn: [edge(kOrders), edge(kFn)], referencedBy: [] });
      const wrapper = await showDependencies();
      objectDefinition.mockResolvedValue('SELECT 2');
      document.querySelector<HTMLButtonElement>('[data-lineage="function:public.f()"] .lineage-name')!.click();
      await vi.waitFor(() => expect(document.querySelector('[data-testid="code-object-name"]')?.textContent).toBe('f'));
      expect(objectDefinition).toHaveBeenLastCalledWith('c', kFn);
      expect(wrapper.emitted('close')).toBeUndefined();
      document.querySelector<HTMLButtonElement>('[data-tab="dependencies"]')!.click();
      await vi.waitFor(() => expect(document.querySelector('[data-lineage="table:public.orders()"]')).not.toBeNull());
      document.querySelector<HTMLButtonElement>('[data-lineage="table:public.orders()"] .lineage-name')!.click();
      expect(wrapper.emitted('close')).toHaveLength(1);
      expect(useWorkspaceStore().selectedTable).toEqual({ schema: 'public', name: 'orders', kind: 'table' });
      wrapper.unmount();
    });
  });
});
