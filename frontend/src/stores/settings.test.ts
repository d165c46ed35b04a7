import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import { useSettingsStore } from './settings';

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
});

describe('settings store', () => {
  it('toggles between the dark and the light theme used last', async () => {
    localStorage.setItem('trelvane.appearance', JSON.stringify({ theme: 'nord', lightTheme: 'nord' }));
    const settings = useSettingsStore();
    expect(settings.appearance.lightTheme).toBe('light');
    settings.toggleTheme();
    expect(settings.appearance.theme).toBe('light');
    await nextTick();
    settings.toggleTheme();
    expect(settings.appearance.theme).toBe('nord');
  });

  it('writes each group to its key and sets the theme tokens on the page root', async () => {
    const settings = useSettingsStore();
    settings.setTheme('paper');
    settings.rails.costGuardRows = 2_000_000;
    await nextTick();
    expect(JSON.parse(localStorage.getItem('trelvane.appearance') ?? '{}')).toMatchObject({
      theme: 'paper',
      lightTheme: 'paper',
    });
    expect(JSON.parse(localStorage.getItem('trelvane.settings') ?? '{}').costGuardRows).toBe(2_000_000);
    expect(document.documentElement.dataset['theme']).toBe('paper');
    expect(document.documentElement.style.getPropertyValue('--bg1')).toBe('#faf6ee');
  });

  it('starts with the defaults when storage holds garbage, one group at a time', () => {
    localStorage.setItem('trelvane.settings', '{broken');
    localStorage.setItem('trelvane.general', JSON.stringify({ mysqlWarnings: false }));
    const settings = useSettingsStore();
    expect(settings.rails.warnNoWhere).toBe(true);
    expect(settings.general.mysqlWarnings).toBe(false);
  });

  it('follows another window that writes a key, and ignores a removed key', () => {
    const settings = useSettingsStore();
    const storage = (key: string, newValue: string | null) =>
      window.dispatchEvent(new StorageEvent('storage', { key, newValue }));
    storage('trelvane.appearance', JSON.stringify({ theme: 'dracula', density: 'compact' }));
    expect(settings.appearance.theme).toBe('dracula');
    expect(settings.appearance.density).toBe('compact');
    storage('trelvane.appearance', null);
    expect(settings.appearance.theme).toBe('dracula');
    storage('trelvane.unrelated', JSON.stringify({ theme: 'paper' }));
    expect(settings.appearance.theme).toBe('dracula');
  });
});
