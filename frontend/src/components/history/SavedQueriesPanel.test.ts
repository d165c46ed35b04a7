import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  libraryList: vi.fn(),
  libraryRename: vi.fn(),
  libraryDelete: vi.fn(),
  libraryRead: vi.fn(),
}));
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: bridge };
});

import { useLibraryStore } from '../../stores/library';
import SavedQueriesPanel from './SavedQueriesPanel.vue';

const kEntry = {
  path: '/lib/reports/daily.sql',
  rel: 'reports/daily.sql',
  mtimeMs: 1,
  size: 8,
  header: {},
  text: 'select 1',
};

async function panel() {
  bridge.libraryList.mockResolvedValue({ root: '/lib', entries: [kEntry], folders: ['reports'], truncated: false });
  await useLibraryStore().refresh();
  const wrapper = mount(SavedQueriesPanel, { attachTo: document.body });
  await flushPromises();
  return wrapper;
}

beforeEach(() => {
  setActivePinia(createPinia());
  for (const fn of Object.values(bridge)) fn.mockReset();
  document.body.innerHTML = '';
});

describe('SavedQueriesPanel', () => {
  it('renames only to a changed, non-blank name and moves the file into the new folder', async () => {
    const wrapper = await panel();
    const rename = async (name: string) => {
      await wrapper.find('[data-action="rename"]').trigger('click');
      await flushPromises();
      const input = wrapper.find('[data-testid="rename-input"]');
      await input.setValue(name);
      await input.trigger('keydown', { key: 'Enter' });
      await flushPromises();
    };
    await rename('reports/daily');
    await rename('   ');
    expect(bridge.libraryRename).not.toHaveBeenCalled();
    bridge.libraryRename.mockResolvedValue({ path: '/lib/archive/d.sql' });
    await rename('archive/d');
    expect(bridge.libraryRename).toHaveBeenCalledWith('/lib/reports/daily.sql', 'archive/d.sql');
  });

  it('deletes on the second click only, and not after the pointer left the button', async () => {
    const wrapper = await panel();
    const remove = () => wrapper.find('[data-action="delete"]');
    await remove().trigger('click');
    expect(remove().attributes('title')).toBe('Click again to delete the file');
    await remove().trigger('mouseleave');
    await remove().trigger('click');
    expect(bridge.libraryDelete).not.toHaveBeenCalled();
    bridge.libraryDelete.mockResolvedValue(undefined);
    await remove().trigger('click');
    await flushPromises();
    expect(bridge.libraryDelete).toHaveBeenCalledWith('/lib/reports/daily.sql');
  });

  it('hides the queries of a collapsed folder', async () => {
    const wrapper = await panel();
    expect(wrapper.findAll('.query-row')).toHaveLength(1);
    await wrapper.find('[data-folder="reports"]').trigger('click');
    expect(wrapper.findAll('.query-row')).toHaveLength(0);
  });
});
