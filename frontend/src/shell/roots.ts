// The five roots, one per window kind.

import type { Component } from 'vue';
import App from './App.vue';
import AssistantWindow from './AssistantWindow.vue';
import DocWindow from './DocWindow.vue';
import StoryWindow from './StoryWindow.vue';
import TabWindow from './TabWindow.vue';
import { rootKindForLabel, type RootKind } from './windowKind';

const kRoots: Readonly<Record<RootKind, Component>> = {
  main: App,
  assistant: AssistantWindow,
  tab: TabWindow,
  doc: DocWindow,
  story: StoryWindow,
};

export function rootForLabel(label: string): Component {
  return kRoots[rootKindForLabel(label)];
}
