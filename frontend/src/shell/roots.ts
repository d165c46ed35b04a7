// The five roots, one per window kind, each loaded only by the windows that show it.

import { defineAsyncComponent, type Component } from 'vue';
import { rootKindForLabel, type RootKind } from './windowKind';

const kRoots: Readonly<Record<RootKind, Component>> = {
  main: defineAsyncComponent(() => import('./App.vue')),
  assistant: defineAsyncComponent(() => import('./AssistantWindow.vue')),
  tab: defineAsyncComponent(() => import('./TabWindow.vue')),
  doc: defineAsyncComponent(() => import('./DocWindow.vue')),
  story: defineAsyncComponent(() => import('./StoryWindow.vue')),
};

export function rootForLabel(label: string): Component {
  return kRoots[rootKindForLabel(label)];
}
