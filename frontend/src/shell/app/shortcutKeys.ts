// The main window's keyboard shortcuts: a key's action is routed by what the window shows, then run here (tabs,
// panels, dialogs) or handed to the view that registered it.
import { onBeforeUnmount, onMounted } from 'vue';
import { openAssistantWindow } from '../../bridge/commands';
import { tableAttachment } from '../../lib/assistant/makers';
import { keyCombo } from '../../lib/keyCombo';
import { pagePlatform } from '../../lib/platform';
import { ignoredWhileTyping, routeAction } from '../../lib/shortcutRouting';
import { bindingMap } from '../../lib/shortcuts';
import { useAiStore } from '../../stores/ai';
import { useAssistantBridgeStore } from '../../stores/assistantBridge';
import { useShortcutsStore } from '../../stores/shortcuts';
import { useWorkspaceStore } from '../../stores/workspace';
import type { AppFrame } from './appFrame';

function isTyping(target: EventTarget | null): boolean {
  const element = target as HTMLElement | null;
  if (!element) return false;
  return element.tagName === 'INPUT' || element.tagName === 'TEXTAREA' || element.isContentEditable === true;
}

export function useShortcutKeys(frame: AppFrame) {
  const { view, showLauncher, settingsOpen, paletteOpen, helpOpen } = frame;
  const workspace = useWorkspaceStore();
  const shortcuts = useShortcutsStore();
  const assistantBridge = useAssistantBridgeStore();
  const ai = useAiStore();
  const bindings = bindingMap(pagePlatform());

  function routeState() {
    const entry = workspace.active;
    const mainTab = entry?.mainTab ?? 'data';
    const onTable = (mainTab === 'data' || mainTab === 'structure') && entry?.selectedTable != null;
    // An operations tab takes the refresh keys like a query tab: its view registers "query:rerun:o:<kind>".
    const onQuery = !!entry && mainTab !== 'data' && mainTab !== 'structure';
    return {
      open: entry && !showLauncher.value ? entry.paradigm : null,
      view: onTable ? (mainTab as 'data' | 'structure') : onQuery ? ('query' as const) : null,
      queryTabId: onQuery ? mainTab : null,
    };
  }

  // The actions the main window runs itself; every other routed action goes to the views that registered it.
  function runAction(action: string): void {
    const workspaceView = view.value;
    if (action.startsWith('tabs:index:')) return workspaceView?.activateQueryIndex(Number(action.slice(11)));
    switch (action) {
      case 'tabs:new':
        return workspaceView?.newQuery();
      case 'tabs:close':
        return workspaceView?.closeCurrent();
      case 'tabs:next':
        return workspaceView?.cycle(1);
      case 'tabs:prev':
        return workspaceView?.cycle(-1);
      case 'tabs:splitRight':
        return workspaceView?.splitFocused('right');
      case 'tabs:splitDown':
        return workspaceView?.splitFocused('bottom');
      case 'table:new':
        return workspaceView?.newTable();
      case 'tabs:data':
        return workspaceView?.showData();
      case 'tabs:structure':
        return workspaceView?.showStructure();
      case 'history:toggle':
        return frame.toggleSidePanel('history');
      case 'workspace:disconnect':
        if (workspace.activeId) frame.askDisconnect(workspace.activeId);
        return;
      case 'window:new':
        return frame.openNewWindow();
      case 'settings:toggle':
        settingsOpen.value = !settingsOpen.value;
        return;
      case 'ai:toggle':
        if (ai.detached) return void openAssistantWindow().catch(() => {});
        ai.setOpen(!ai.open);
        if (ai.open) ai.requestFocus();
        return;
      case 'ai:askSelection':
        return askSelection();
      case 'palette:toggle':
        paletteOpen.value = !paletteOpen.value;
        return;
      case 'help:toggle':
        helpOpen.value = !helpOpen.value;
        return;
      default:
        shortcuts.dispatch(action);
    }
  }

  // A query tab hands its editor's selection or statement, the structure view its table, and the data view lets its
  // grid hand the selected rows (without a grid the panel just opens).
  function askSelection(): void {
    const entry = workspace.active;
    if (!entry) return;
    const { view: shown, queryTabId } = routeState();
    if (shown === 'query') {
      const editor = assistantBridge.activeEditorFor(entry.id);
      assistantBridge.ask(entry.id, [editor?.tabId === queryTabId ? editor.handle.context() : null]);
    } else if (shown === 'structure' && entry.selectedTable) {
      assistantBridge.ask(entry.id, [tableAttachment(entry.selectedTable)]);
    } else if (shown !== 'data' || !shortcuts.dispatch('ai:askSelection')) {
      assistantBridge.ask(entry.id, []);
    }
  }

  function onKey(event: KeyboardEvent): void {
    const combo = keyCombo(event);
    if (combo === null) return;
    const action = bindings.get(combo);
    if (action === undefined || ignoredWhileTyping(combo, isTyping(event.target))) return;
    const routed = routeAction(action, routeState());
    if (routed === null) return;
    event.preventDefault();
    runAction(routed);
  }

  onMounted(() => window.addEventListener('keydown', onKey));
  onBeforeUnmount(() => window.removeEventListener('keydown', onKey));

  return { runAction };
}
