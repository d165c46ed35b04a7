// The main window's side of the tab windows: tabs moved out into windows of their
// own, kept as their last synced copy, and docked back.

import { defineStore } from 'pinia';
import { computed, nextTick, ref } from 'vue';
import { emitToWindow, errorText, listenHere, openTabWindow } from '../bridge/commands';
import type { UnlistenFn } from '../bridge/types';
import type { QueryTab } from '../lib/queryTab';
import type { AttachmentRecord } from '../lib/assistant/attachments';
import { tableKey } from '../lib/schemaTree';
import {
  hasRunningRun,
  payloadCopy,
  readPayload,
  savedTabWindowBounds,
  tabWindowBounds,
  type TabPayload,
} from '../lib/tabWindow';
import { useAssistantBridgeStore } from './assistantBridge';
import { useConnectionsStore } from './connections';
import { tableTabKey, useEditorLayoutStore } from './editorLayout';
import { useQueriesStore } from './queries';
import { useToastStore } from './toast';
import { useWorkspaceStore } from './workspace';

interface AskMessage {
  connId?: unknown;
  attachments?: AttachmentRecord[];
  prompt?: unknown;
}

export interface DetachedTab {
  connId: string;
  key: string;
  payload: TabPayload;
  /** The group and the position in its strip the tab left, where a dock puts it back. */
  place?: { groupId: string; index: number };
}

export const useTabWindowsStore = defineStore('tabWindows', () => {
  const workspace = useWorkspaceStore();
  const queries = useQueriesStore();
  const editorLayout = useEditorLayoutStore();
  const connections = useConnectionsStore();
  const toast = useToastStore();

  const detached = ref<Record<string, DetachedTab>>({});
  const pending = ref<Record<string, DetachedTab>>({});
  const queryTabs = computed<QueryTab[]>(() =>
    Object.values(detached.value).flatMap((entry) => (entry.payload.kind === 'query' ? [entry.payload.tab] : [])),
  );

  function payloadFor(connId: string, key: string): TabPayload | string {
    if (key.startsWith('o:')) {
      return 'Activity, Top queries and Server tabs stay in this window — split the editor to see one beside your work.';
    }
    if (key.startsWith('q:')) {
      const tab = queries.byId(key.slice(2));
      if (!tab) return 'The tab is gone.';
      if (hasRunningRun(tab)) return 'Wait for the query to finish (or cancel it), then move the tab.';
      return payloadCopy({ kind: 'query', connId, tab });
    }
    const table = workspace.get(connId)?.openTables.find((open) => tableTabKey(open) === key);
    if (!table) return 'The tab is gone.';
    if (editorLayout.pendingOf(connId, key) > 0) {
      return `“${table.name}” has uncommitted changes — commit or discard them, then move the tab.`;
    }
    return payloadCopy({ kind: 'table', connId, table, sub: editorLayout.subOf(connId, key) });
  }

  async function popOut(
    connId: string,
    key: string,
    screenPoint: { x: number; y: number } | null = null,
  ): Promise<void> {
    const payload = payloadFor(connId, key);
    if (typeof payload === 'string') {
      toast.info(payload);
      return;
    }
    const title = payload.kind === 'query' ? payload.tab.title : payload.table.name;
    try {
      const label = await openTabWindow(title, tabWindowBounds(savedTabWindowBounds(), screenPoint));
      pending.value[label] = { connId, key, payload };
    } catch (error) {
      toast.error(`The tab couldn't open in a new window: ${errorText(error)}`);
    }
  }

  // The tab leaves this window once its new window has it; a query tab keeps its server session.
  function release(entry: DetachedTab): void {
    editorLayout.close(entry.connId, entry.key);
    if (entry.payload.kind === 'query') {
      queries.releaseTab(entry.payload.tab.id);
      return;
    }
    const table = entry.payload.table;
    const previous = workspace.activeId;
    workspace.setActive(entry.connId);
    workspace.closeTable(table, entry.connId);
    if (previous) workspace.setActive(previous);
  }

  async function onReady(label: string): Promise<void> {
    const entry = pending.value[label];
    if (!entry) return;
    delete pending.value[label];
    try {
      await emitToWindow(label, 'tabwin:init', {
        payload: entry.payload,
        connName: connections.byId(entry.connId)?.name ?? '',
      });
    } catch (error) {
      toast.error(`The tab couldn't move: ${errorText(error)}`);
      return;
    }
    const place = placeOf(entry.connId, entry.key);
    release(entry);
    detached.value[label] = { ...entry, payload: payloadCopy(entry.payload, true), ...(place ? { place } : {}) };
  }

  function placeOf(connId: string, key: string): DetachedTab['place'] | null {
    const group = editorLayout.groupOf(connId, key);
    return group ? { groupId: group.id, index: group.tabs.indexOf(key) } : null;
  }

  // Once the adopted tab has joined the layout, it goes back where it left, if its group is still there.
  function putBack(connId: string, key: string, place: DetachedTab['place']): void {
    if (!place) return;
    void nextTick(() => {
      if (editorLayout.groupOf(connId, key) !== null) editorLayout.move(connId, key, place.groupId, place.index);
    });
  }

  function onSync(label: string, raw: unknown): void {
    const entry = detached.value[label];
    const payload = readPayload(raw);
    if (entry && payload) detached.value[label] = { ...entry, payload: payloadCopy(payload, true) };
  }

  function onDock(label: string, raw: unknown): void {
    const entry = detached.value[label];
    delete detached.value[label];
    const payload = readPayload(raw) ?? entry?.payload ?? null;
    if (!payload) return;
    if (!workspace.get(payload.connId)) {
      const name = connections.byId(payload.connId)?.name;
      toast.error(`The tab couldn't dock: ${name ?? 'its connection'} is closed in this window.`);
      return;
    }
    workspace.setActive(payload.connId);
    if (payload.kind === 'query') {
      const tab = queries.adoptTab(payload.tab);
      workspace.mainTab = tab.id;
      putBack(payload.connId, `q:${tab.id}`, entry?.place);
      return;
    }
    workspace.selectTable(payload.table);
    editorLayout.setSub(payload.connId, tableTabKey(payload.table), payload.sub);
    workspace.mainTab = payload.sub;
    putBack(payload.connId, tableTabKey(payload.table), entry?.place);
  }

  function onNavigate(message: { connId?: string; table?: string; column?: string; value?: unknown }): void {
    if (typeof message.connId !== 'string' || !workspace.get(message.connId)) return;
    workspace.setActive(message.connId);
    workspace.navigateToRow(String(message.table ?? ''), String(message.column ?? ''), message.value);
    workspace.mainTab = 'data';
  }

  /** The tab windows of a connection that closes here close too. */
  function closeFor(connId: string): void {
    for (const [label, entry] of Object.entries(detached.value)) {
      if (entry.connId !== connId) continue;
      delete detached.value[label];
      emitToWindow(label, 'tabwin:close', {}).catch(() => {});
    }
  }

  // A tab window's Ask goes to this window's assistant, as if asked here.
  function onAsk(message: AskMessage | null): void {
    if (typeof message?.connId !== 'string') return;
    const attachments = Array.isArray(message.attachments) ? message.attachments : [];
    const prompt = typeof message.prompt === 'string' ? message.prompt : undefined;
    useAssistantBridgeStore().ask(message.connId, attachments, prompt);
  }

  let unlisteners: UnlistenFn[] = [];
  async function listen(): Promise<void> {
    type Labelled = { label?: unknown; payload?: unknown };
    const label = (message: Labelled) => (typeof message?.label === 'string' ? message.label : '');
    unlisteners = await Promise.all([
      listenHere<Labelled>('tabwin:ready', (message) => void onReady(label(message))),
      listenHere<Labelled>('tabwin:sync', (message) => onSync(label(message), message?.payload)),
      listenHere<Labelled>('tabwin:dock', (message) => onDock(label(message), message?.payload)),
      listenHere<AskMessage>('tabwin:ask', onAsk),
      listenHere<{ connId?: string; table?: string; column?: string; value?: unknown }>('tabwin:navigate', onNavigate),
    ]);
  }

  function stop(): void {
    for (const unlisten of unlisteners) unlisten();
    unlisteners = [];
  }

  return { detached, pending, queryTabs, popOut, onReady, onSync, onDock, onAsk, closeFor, listen, stop, tableKey };
});
