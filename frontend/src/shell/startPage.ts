// The page's start-up: platform, browser filters, the root picked by the window's
// label, the stores, and the native window's theme following the settings.

import { createPinia } from 'pinia';
import { createApp, watch, type App } from 'vue';
import { currentWindow, currentWindowLabel } from '../bridge/commands';
import { pagePlatform } from '../lib/platform';
import { useConnectionsStore } from '../stores/connections';
import { useSettingsStore } from '../stores/settings';
import { installBrowserFilters } from './browserFilters';
import { rootForLabel } from './roots';
import { rootKindForLabel } from './windowKind';
import '@fontsource-variable/geist';
import '@fontsource-variable/geist-mono';
import './theme.css';

export function startPage(mountPoint: string | Element): App {
  const platform = pagePlatform();
  if (platform === 'mac') document.documentElement.classList.add('mac');
  else installBrowserFilters(window);
  const label = currentWindowLabel();
  const app = createApp(rootForLabel(label), { label });
  const pinia = createPinia();
  app.use(pinia);
  const settings = useSettingsStore(pinia);
  // A main window opens on the launcher: its list is asked for now, while the window's own code still loads, and
  // the launcher takes the answer (or shows the failure) when it mounts.
  if (rootKindForLabel(label) === 'main') useConnectionsStore(pinia).prefetch();
  if (platform !== 'mac') {
    watch(
      () => settings.isDark,
      (dark) => {
        currentWindow()
          .setTheme(dark ? 'dark' : 'light')
          .catch(() => {});
      },
      { immediate: true },
    );
  }
  app.mount(mountPoint);
  return app;
}
