import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const objectDefinition = vi.hoisted(() => vi.fn());
const objectScript = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: { objectDefinition, objectScript } };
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
});
