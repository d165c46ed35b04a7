// The window's open connections: the database each was opened on, the health watch that pings them and reconnects
// quietly, and disconnecting or reconnecting with the question a transaction left open in a tab asks first.
import { onBeforeUnmount, onMounted, reactive, ref, type Ref } from 'vue';
import { api, errorText } from '../../bridge/commands';
import type { SidePanelView } from '../../components/history/SidePanel.vue';
import { restoreSavedTabs } from '../../components/workspace/restoreSession';
import { useAiStore } from '../../stores/ai';
import { useConnectionsStore } from '../../stores/connections';
import { useQueriesStore } from '../../stores/queries';
import { useSessionStore } from '../../stores/session';
import { useTabWindowsStore } from '../../stores/tabWindows';
import { useToastStore } from '../../stores/toast';
import { useWorkspaceStore } from '../../stores/workspace';
import { healthStep, reconnectFailureText, type Health, type HealthState } from '../healthWatch';

export const kHealthText: Readonly<Record<Health, string>> = {
  live: 'Connected',
  reconnecting: 'Reconnecting…',
  dead: 'Disconnected — use Reconnect',
};

// Every 12 s each open connection is pinged; a second failure in a row marks it
// dead and tries one quiet reconnect (again at every fifth failure after that).
const kHealthIntervalMs = 12_000;

interface ConnectionsNeeds {
  page: Ref<'workspace' | 'databases'>;
  launcherAsked: Ref<boolean>;
  sidePanel: Ref<SidePanelView | null>;
}

export function useOpenConnections({ page, launcherAsked, sidePanel }: ConnectionsNeeds) {
  const connections = useConnectionsStore();
  const workspace = useWorkspaceStore();
  const queries = useQueriesStore();
  const session = useSessionStore();
  const tabWindows = useTabWindowsStore();
  const toast = useToastStore();
  const ai = useAiStore();
  // Per open connection: the database chosen when it was opened, and its health watch.
  const databases = reactive<Record<string, string | null>>({});
  const healths = reactive<Record<string, HealthState>>({});

  function healthOf(id: string): HealthState {
    return healths[id] ?? { health: 'live', failures: 0 };
  }

  function databaseLabel(id: string): string {
    const config = connections.byId(id);
    const database = databases[id] ?? config?.database ?? '';
    if (config?.engine === 'sqlite') return database.split(/[\\/]/).pop() ?? database;
    if (config?.engine === 'redis') return `db${database || '0'}`;
    return database;
  }

  async function onConnected(id: string, paradigm: string, database: string | null = null): Promise<void> {
    if (database !== null || !(id in databases)) databases[id] = database;
    healths[id] = { health: 'live', failures: 0 };
    launcherAsked.value = false;
    page.value = 'workspace';
    const wasOpen = workspace.get(id) !== null;
    try {
      await workspace.openFresh(id, paradigm === 'kv' ? 'kv' : 'sql');
    } catch (error) {
      toast.error(errorText(error));
    }
    // Tabs of a connection that could not be reopened at start come back when it opens.
    const claimed = wasOpen ? null : session.claim(id);
    if (claimed) restoreSavedTabs(claimed.conn, claimed.tabs);
  }

  async function connectForRestore(id: string): Promise<void> {
    const paradigm = await connections.connect(id);
    healths[id] = { health: 'live', failures: 0 };
    await workspace.addConnection(id, paradigm === 'kv' ? 'kv' : 'sql');
  }

  async function openDatabase(id: string, database: string): Promise<void> {
    try {
      await onConnected(id, await connections.connect(id, database), database);
    } catch {
      page.value = 'workspace';
    }
  }

  // Disconnecting or reconnecting rolls back a transaction left open in a query tab: the user is asked first.
  const txConfirm = ref<{ title: string; message: string; label: string; run: () => void } | null>(null);

  function withOpenTransactionCheck(id: string, verb: 'Disconnect' | 'Reconnect', run: () => void): void {
    if (!queries.tabsOf(id).some((tab) => tab.txOpen)) return run();
    const name = connections.byId(id)?.name ?? id;
    txConfirm.value = {
      title: verb,
      message: `${verb} ${verb === 'Disconnect' ? 'from ' : ''}${name}? A tab has an open transaction that will be ROLLED BACK.`,
      label: `${verb} & rollback`,
      run,
    };
  }

  function askDisconnect(id: string): void {
    withOpenTransactionCheck(id, 'Disconnect', () => void disconnect(id));
  }

  function askReconnect(id: string): void {
    withOpenTransactionCheck(id, 'Reconnect', () => void reconnect(id));
  }

  function confirmTx(): void {
    const pending = txConfirm.value;
    txConfirm.value = null;
    pending?.run();
  }

  async function disconnect(id: string): Promise<void> {
    tabWindows.closeFor(id);
    queries.closeConnectionTabs(id);
    await workspace.closeConnection(id);
    ai.forget(id);
    delete healths[id];
    delete databases[id];
    if (workspace.conns.length === 0) sidePanel.value = null;
  }

  async function reconnect(id: string): Promise<void> {
    healths[id] = { ...healthOf(id), health: 'reconnecting' };
    try {
      await workspace.reconnect(id);
      healths[id] = { health: 'live', failures: 0 };
    } catch (error) {
      healths[id] = { ...healthOf(id), health: 'dead', reconnectError: errorText(error) };
    }
  }

  /** After a changed SSH host key: forget the old key for the tunnel's host and port, then reconnect. */
  async function trustNewKeyAndReconnect(id: string): Promise<void> {
    const ssh = connections.byId(id)?.ssh;
    if (!ssh) return;
    try {
      await api.forgetHostKey(ssh.host, ssh.port);
    } catch (error) {
      healths[id] = { ...healthOf(id), reconnectError: errorText(error) };
      return;
    }
    await reconnect(id);
  }

  // Back online after the web view went offline: every open connection is reconnected once.
  let wentOffline = false;
  function onOffline(): void {
    wentOffline = true;
  }
  async function onOnline(): Promise<void> {
    if (!wentOffline) return;
    wentOffline = false;
    const ids = workspace.conns.map((entry) => entry.id);
    for (const id of ids) healths[id] = { ...healthOf(id), health: 'reconnecting' };
    const failed = await workspace.reconnectAll();
    const failedIds = new Set(failed.map((failure) => failure.id));
    const text = reconnectFailureText(failed.map((failure) => connections.byId(failure.id)?.name ?? failure.id));
    for (const id of ids) {
      if (!(id in healths)) continue;
      healths[id] = failedIds.has(id)
        ? { ...healthOf(id), health: 'dead', reconnectError: text ?? '' }
        : { health: 'live', failures: 0 };
    }
  }

  async function checkHealth(): Promise<void> {
    for (const entry of workspace.conns) {
      if (healthOf(entry.id).health === 'reconnecting') continue;
      let ok = true;
      try {
        await api.pingConnection(entry.id);
      } catch {
        ok = false;
      }
      const step = healthStep(healthOf(entry.id), ok);
      healths[entry.id] = step.state;
      if (step.state.health === 'dead') workspace.markDead(entry.id);
      else workspace.markLive(entry.id);
      // A quiet reconnect would roll back a transaction left open in a tab: the user reconnects then.
      if (step.reconnect && !queries.tabsOf(entry.id).some((tab) => tab.txOpen)) void reconnect(entry.id);
    }
  }

  let healthTimer: ReturnType<typeof setInterval> | null = null;
  onMounted(() => {
    window.addEventListener('offline', onOffline);
    window.addEventListener('online', onOnline);
    healthTimer = setInterval(() => void checkHealth(), kHealthIntervalMs);
  });
  onBeforeUnmount(() => {
    window.removeEventListener('offline', onOffline);
    window.removeEventListener('online', onOnline);
    if (healthTimer !== null) clearInterval(healthTimer);
  });

  return {
    databases,
    healthOf,
    databaseLabel,
    onConnected,
    connectForRestore,
    openDatabase,
    txConfirm,
    askDisconnect,
    askReconnect,
    confirmTx,
    trustNewKeyAndReconnect,
  };
}
