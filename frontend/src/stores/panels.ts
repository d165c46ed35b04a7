// Panel sizes in pixels, kept across restarts.

import { defineStore } from 'pinia';
import { reactive, ref, watch } from 'vue';
import { readStored, readStoredJson, writeStored } from '../lib/storage';

export const kPanelSizesKey = 'trelvane.panelSizes';
export const kInspectorOpenKey = 'trelvane.inspectorOpen';

export interface PanelSizes {
  sidebarW: number;
  sidePanelW: number;
  inspectorW: number;
  editorH: number;
  aiW: number;
}

/** Where each size may be dragged. */
export const kPanelBounds: Readonly<Record<keyof PanelSizes, { min: number; max: number }>> = {
  sidebarW: { min: 200, max: 520 },
  sidePanelW: { min: 240, max: 560 },
  inspectorW: { min: 240, max: 560 },
  editorH: { min: 80, max: 600 },
  aiW: { min: 320, max: 820 },
};

export function defaultPanelSizes(): PanelSizes {
  return { sidebarW: 264, sidePanelW: 320, inspectorW: 320, editorH: 260, aiW: 420 };
}

/** The defaults, each replaced by a stored size that is a positive finite number. */
export function restoredPanelSizes(stored: unknown): PanelSizes {
  const sizes = defaultPanelSizes();
  if (typeof stored !== 'object' || stored === null) return sizes;
  for (const key of Object.keys(sizes) as (keyof PanelSizes)[]) {
    const value = (stored as Record<string, unknown>)[key];
    if (typeof value === 'number' && Number.isFinite(value) && value > 0) sizes[key] = value;
  }
  return sizes;
}

export const usePanelsStore = defineStore('panels', () => {
  const sizes = reactive(restoredPanelSizes(readStoredJson(kPanelSizesKey)));
  const inspectorOpen = ref(readStored(kInspectorOpenKey) !== '0');
  watch(sizes, (value) => writeStored(kPanelSizesKey, JSON.stringify(value)), { deep: true });
  watch(inspectorOpen, (open) => writeStored(kInspectorOpenKey, open ? '1' : '0'));
  return { sizes, inspectorOpen };
});
