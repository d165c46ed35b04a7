import { createPinia, setActivePinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import { defaultPanelSizes, restoredPanelSizes, usePanelsStore } from './panels';

describe('restoredPanelSizes', () => {
  it.each([
    [{ sidebarW: 300 }, { sidebarW: 300 }],
    [
      { sidebarW: 0, aiW: -5 },
      { sidebarW: 264, aiW: 420 },
    ],
    [
      { editorH: 'tall', inspectorW: Infinity },
      { editorH: 260, inspectorW: 320 },
    ],
    ['garbage', defaultPanelSizes()],
    [null, defaultPanelSizes()],
  ])('stored %j restores %j', (stored, expected) => {
    expect(restoredPanelSizes(stored)).toMatchObject(expected);
  });
});

describe('panels store', () => {
  it('saves every change', async () => {
    localStorage.clear();
    setActivePinia(createPinia());
    const panels = usePanelsStore();
    panels.sizes.sidebarW = 400;
    panels.inspectorOpen = false;
    await nextTick();
    expect(JSON.parse(localStorage.getItem('trelvane.panelSizes') ?? '{}').sidebarW).toBe(400);
    expect(localStorage.getItem('trelvane.inspectorOpen')).toBe('0');
  });
});
