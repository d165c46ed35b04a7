// What the main window's parts share with its frame: the page shown, which dialogs are open, the side panel, the
// workspace view that query tabs open in, and the open connections with their health.
import { computed, inject, provide, ref, type InjectionKey } from 'vue';
import { api, errorText } from '../../bridge/commands';
import type { SidePanelView } from '../../components/history/SidePanel.vue';
import type { SettingsSection } from '../../components/settings/SettingsModal.vue';
import type WorkspaceView from '../../components/workspace/WorkspaceView.vue';
import { useAiStore } from '../../stores/ai';
import { useToastStore } from '../../stores/toast';
import { useWorkspaceStore, type Paradigm } from '../../stores/workspace';
import { useOpenConnections } from './openConnections';

export function createAppFrame() {
  const workspace = useWorkspaceStore();
  const toast = useToastStore();
  const ai = useAiStore();
  const page = ref<'workspace' | 'databases'>('workspace');
  const launcherAsked = ref(false);
  const settingsOpen = ref(false);
  const settingsSection = ref<SettingsSection | undefined>(undefined);
  const paletteOpen = ref(false);
  const helpOpen = ref(false);
  const auditOpen = ref(false);
  const schemaDiffOpen = ref(false);
  const view = ref<InstanceType<typeof WorkspaceView> | null>(null);
  const sidePanel = ref<SidePanelView | null>(null);
  const showLauncher = computed(() => workspace.conns.length === 0 || launcherAsked.value);

  // SQL made by a dialog opens in a new query tab of the active connection, whatever connection it was made for.
  function openSqlTab(sql: string, title: string, spec?: unknown): void {
    view.value?.newQuery(sql, title, spec);
  }

  function toggleSidePanel(which: SidePanelView): void {
    sidePanel.value = sidePanel.value === which ? null : which;
  }

  function openSettingsAt(section?: string): void {
    settingsSection.value = section === 'agents' ? 'agents' : 'assistant';
    settingsOpen.value = true;
  }

  // The assistant's settings may have changed the agent program: look again once the dialog closes.
  function closeSettings(): void {
    settingsOpen.value = false;
    settingsSection.value = undefined;
    if (ai.cli !== null) void ai.refreshCli();
  }

  function openNewWindow(): void {
    api.openNewWindow().catch((error: unknown) => toast.error(errorText(error)));
  }

  const paradigmOf = (id: string): Paradigm => workspace.get(id)?.paradigm ?? 'sql';

  const frame = {
    page,
    launcherAsked,
    settingsOpen,
    settingsSection,
    paletteOpen,
    helpOpen,
    auditOpen,
    schemaDiffOpen,
    view,
    sidePanel,
    showLauncher,
    openSqlTab,
    toggleSidePanel,
    openSettingsAt,
    closeSettings,
    openNewWindow,
    paradigmOf,
  };
  return { ...frame, ...useOpenConnections(frame) };
}

export type AppFrame = ReturnType<typeof createAppFrame>;

const kAppKey: InjectionKey<AppFrame> = Symbol('main window');

export function provideAppFrame(frame: AppFrame): void {
  provide(kAppKey, frame);
}

export function useAppFrame(): AppFrame {
  const frame = inject(kAppKey);
  if (frame === undefined) throw new Error('a main window part used outside the main window');
  return frame;
}
