// What the main window starts with and stops when it goes: the query library and its disk watch, the popped-out tab
// windows' events, the saved connections and the session they reopen, the query options the back end applies, and
// the session saved as the page hides.
import { onBeforeUnmount, onMounted, watch } from 'vue';
import { api, errorText } from '../../bridge/commands';
import { restoreSession } from '../../components/workspace/restoreSession';
import { useConnectionsStore } from '../../stores/connections';
import { useLibraryStore } from '../../stores/library';
import { useSavedQueriesStore } from '../../stores/savedQueries';
import { useSessionStore } from '../../stores/session';
import { useSettingsStore } from '../../stores/settings';
import { useTabWindowsStore } from '../../stores/tabWindows';
import { useToastStore } from '../../stores/toast';
import { followLibrary } from '../libraryFollow';

export function useWindowStart(connectForRestore: (id: string) => Promise<void>): void {
  const connections = useConnectionsStore();
  const library = useLibraryStore();
  const savedQueries = useSavedQueriesStore();
  const session = useSessionStore();
  const settings = useSettingsStore();
  const tabWindows = useTabWindowsStore();
  const toast = useToastStore();

  function sendQueryOptions(): void {
    api.setQueryOptions({ mysqlWarnings: settings.general.mysqlWarnings !== false }).catch(() => {});
  }
  watch(() => settings.general.mysqlWarnings, sendQueryOptions);

  // The query library: listed once per window, tabs follow changes on disk, and the old saved queries move in once.
  let stopDiskWatch: (() => void) | null = null;
  async function startLibrary(): Promise<void> {
    const follow = followLibrary();
    stopDiskWatch = follow.stop;
    await follow.ready;
    const { migrated, error } = await savedQueries.migrate();
    if (error !== null) toast.error(`Saved queries couldn't be moved into the query library yet: ${error}`);
    else if (migrated > 0)
      toast.info(
        `Moved ${migrated} saved ${migrated === 1 ? 'query' : 'queries'} into the query library (${library.root}).`,
      );
  }

  onMounted(() => {
    void startLibrary().catch((error: unknown) => toast.error(errorText(error)));
    tabWindows.listen().catch(() => {});
    connections
      .load()
      .then(() => restoreSession(connectForRestore))
      .catch((error: unknown) => toast.error(errorText(error)));
    sendQueryOptions();
    window.addEventListener('pagehide', session.flush);
  });
  onBeforeUnmount(() => {
    stopDiskWatch?.();
    tabWindows.stop();
    window.removeEventListener('pagehide', session.flush);
  });
}
