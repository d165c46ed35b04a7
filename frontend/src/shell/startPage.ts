// The page's start-up: the window's label picks the root, which is mounted with
// the store container.

import { createPinia } from 'pinia';
import { createApp, type App } from 'vue';
import { currentWindowLabel } from '../bridge/commands';
import { rootForLabel } from './roots';

export function startPage(mountPoint: string | Element): App {
  const label = currentWindowLabel();
  const app = createApp(rootForLabel(label), { label });
  app.use(createPinia());
  app.mount(mountPoint);
  return app;
}
