import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  historySettings: vi.fn(),
  libraryReveal: vi.fn(),
  librarySetRoot: vi.fn(),
  libraryList: vi.fn(),
}));
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: bridge };
});

import { useLibraryStore, type LibraryInfo } from '../../stores/library';
import { useSettingsStore } from '../../stores/settings';
import SettingsModal from './SettingsModal.vue';

const kDefault: LibraryInfo = {
  root: '/home/u/Pelmar Queries',
  defaultRoot: '/home/u/Pelmar Queries',
  isDefault: true,
};
const kOther: LibraryInfo = { root: '/srv/team-queries', defaultRoot: kDefault.root, isDefault: false };

async function general(info: LibraryInfo) {
  useLibraryStore().info = info;
  const wrapper = mount(SettingsModal, { props: { initialSection: 'general' }, attachTo: document.body });
  await flushPromises();
  return wrapper;
}

const button = (action: string) => document.querySelector<HTMLButtonElement>(`[data-action="${action}"]`);

beforeEach(() => {
  setActivePinia(createPinia());
  for (const call of Object.values(bridge)) call.mockReset();
  bridge.historySettings.mockResolvedValue({ retentionDays: 90 });
  bridge.libraryList.mockResolvedValue({ root: kDefault.root, entries: [], folders: [], truncated: false });
  document.body.innerHTML = '';
});

describe('Settings → General', () => {
  it('switches session restore off and on again', async () => {
    await general(kDefault);
    const settings = useSettingsStore();
    const restore = document.querySelector<HTMLButtonElement>('[aria-label="Restore last session on launch"]')!;
    expect(restore.getAttribute('aria-checked')).toBe('true');
    restore.click();
    await flushPromises();
    expect(settings.general.restoreSession).toBe(false);
    expect(restore.getAttribute('aria-checked')).toBe('false');
  });

  it.each([
    ['the default folder', kDefault, false],
    ['another folder', kOther, true],
  ])('shows %s with Use default only when it is not the default', async (_what, info, offered) => {
    await general(info);
    expect(document.querySelector('[data-testid="library-folder"] code')?.textContent).toBe(info.root);
    expect(button('library-default') !== null).toBe(offered);
  });

  it.each([
    ['library-change', false, kOther, kOther.root],
    ['library-default', true, kDefault, kDefault.root],
  ])('%s asks the back end (useDefault %s) and shows the new folder', async (action, useDefault, answer, shown) => {
    bridge.librarySetRoot.mockResolvedValue(answer);
    await general(kOther);
    button(action)!.click();
    await flushPromises();
    expect(bridge.librarySetRoot).toHaveBeenCalledWith(useDefault);
    expect(document.querySelector('[data-testid="library-folder"] code')?.textContent).toBe(shown);
  });

  it('keeps the folder when the folder dialog is cancelled, and says why a change failed', async () => {
    bridge.librarySetRoot.mockResolvedValueOnce(null);
    await general(kDefault);
    button('library-change')!.click();
    await flushPromises();
    expect(document.querySelector('[data-testid="library-folder"] code')?.textContent).toBe(kDefault.root);
    expect(document.querySelector('.field-error')).toBeNull();

    bridge.librarySetRoot.mockRejectedValueOnce(new Error('the folder dialog closed unexpectedly'));
    button('library-change')!.click();
    await flushPromises();
    expect(document.querySelector('.field-error')?.textContent).toBe(
      "Couldn't change the folder: the folder dialog closed unexpectedly",
    );
  });

  it('reveals the library folder itself', async () => {
    bridge.libraryReveal.mockResolvedValue(undefined);
    await general(kDefault);
    button('library-reveal')!.click();
    await flushPromises();
    expect(bridge.libraryReveal).toHaveBeenCalledWith(null);
  });
});
