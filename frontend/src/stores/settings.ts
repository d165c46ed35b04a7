// The settings store: four groups kept in local storage, followed live by every
// window of the program.

import { defineStore } from 'pinia';
import { computed, reactive, watch } from 'vue';
import { readStored, writeStored } from '../lib/storage';
import { applyAppearance, themeById } from '../lib/themes';
import { kGroupKeys, readGroup, type GroupName, type SettingsGroups } from './settingsModel';

const kGroupNames = Object.keys(kGroupKeys) as GroupName[];

function sameJson(left: unknown, right: unknown): boolean {
  return JSON.stringify(left) === JSON.stringify(right);
}

export const useSettingsStore = defineStore('settings', () => {
  const groups = {
    rails: reactive(readGroup('rails', readStored(kGroupKeys.rails))),
    appearance: reactive(readGroup('appearance', readStored(kGroupKeys.appearance))),
    general: reactive(readGroup('general', readStored(kGroupKeys.general))),
    assistant: reactive(readGroup('assistant', readStored(kGroupKeys.assistant))),
  } satisfies SettingsGroups;

  const isDark = computed(() => themeById(groups.appearance.theme).dark);

  function rememberThemeKind(): void {
    const selected = themeById(groups.appearance.theme);
    if (selected.dark) groups.appearance.darkTheme = selected.id;
    else groups.appearance.lightTheme = selected.id;
  }

  function setTheme(id: string): void {
    groups.appearance.theme = themeById(id).id;
  }

  function toggleTheme(): void {
    groups.appearance.theme = isDark.value ? groups.appearance.lightTheme : groups.appearance.darkTheme;
  }

  rememberThemeKind();
  watch(() => groups.appearance.theme, rememberThemeKind);

  for (const name of kGroupNames) {
    watch(groups[name], (group) => writeStored(kGroupKeys[name], JSON.stringify(group)), { deep: true });
  }
  writeStored(kGroupKeys.appearance, JSON.stringify(groups.appearance));
  watch(
    () => [groups.appearance.theme, groups.appearance.density] as const,
    ([themeId, density]) => {
      if (typeof document !== 'undefined') applyAppearance(document.documentElement, themeId, density);
    },
    { immediate: true },
  );

  // Another window wrote a key: take its value over when it differs.
  function followOtherWindow(event: StorageEvent): void {
    const name = kGroupNames.find((candidate) => kGroupKeys[candidate] === event.key);
    if (name === undefined || event.newValue === null) return;
    const incoming = readGroup(name, event.newValue);
    const held = groups[name] as Record<string, unknown>;
    if (sameJson(incoming, held)) return;
    for (const key of Object.keys(held)) if (!(key in incoming)) delete held[key];
    Object.assign(held, incoming);
  }
  if (typeof window !== 'undefined') window.addEventListener('storage', followOtherWindow);

  return { ...groups, isDark, setTheme, toggleTheme };
});
