import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';

const api = vi.hoisted(() => ({
  listTables: vi.fn(),
  listObjects: vi.fn(),
  listFunctions: vi.fn(),
  tableDetails: vi.fn(),
  closeSession: vi.fn(),
}));
vi.mock('../../bridge/commands', () => ({ api }));

const { default: EditorArea } = await import('./EditorArea.vue');
const { useWorkspaceStore } = await import('../../stores/workspace');
const { useQueriesStore } = await import('../../stores/queries');
const { useEditorLayoutStore } = await import('../../stores/editorLayout');

beforeEach(() => {
  setActivePinia(createPinia());
  api.listTables.mockResolvedValue([]);
  api.listObjects.mockResolvedValue([]);
  api.tableDetails.mockResolvedValue([]);
  api.closeSession.mockResolvedValue(undefined);
});

describe('EditorArea', () => {
  it('moves a tab body between groups without making it again', async () => {
    const workspace = useWorkspaceStore();
    const queries = useQueriesStore();
    await workspace.addConnection('c1', 'sql');
    const wrapper = mount(EditorArea, { attachTo: document.body });
    const first = queries.addTab('c1', 'select 1');
    workspace.mainTab = first.id;
    const second = queries.addTab('c1', 'select 2');
    workspace.mainTab = second.id;
    await nextTick();
    await nextTick();
    const editor = document.querySelector(`[data-tab-id="${second.id}"]`);
    expect(editor).not.toBeNull();
    const layout = useEditorLayoutStore();
    expect(layout.split('c1', `q:${second.id}`, layout.layoutOf('c1').focused, 'right')).toBe(true);
    await nextTick();
    await nextTick();
    expect(document.querySelectorAll('.editor-group')).toHaveLength(2);
    const moved = document.querySelector(`[data-tab-id="${second.id}"]`);
    expect(moved).toBe(editor);
    expect(moved?.closest('.group-body')?.getAttribute('data-group')).toBe(layout.layoutOf('c1').focused);
    wrapper.unmount();
  });

  it('shows "Select a table" in the one group left when the last tab closes', async () => {
    const workspace = useWorkspaceStore();
    const queries = useQueriesStore();
    await workspace.addConnection('c1', 'sql');
    const wrapper = mount(EditorArea, { attachTo: document.body });
    const tab = queries.addTab('c1');
    workspace.mainTab = tab.id;
    await nextTick();
    queries.closeTab(tab.id);
    await nextTick();
    await nextTick();
    expect(wrapper.findAll('.editor-group')).toHaveLength(1);
    expect(wrapper.find('.group-empty h3').text()).toBe('Select a table');
    wrapper.unmount();
  });
});
