// One entry for every view that hands something to the assistant: `ask` attaches it
// to the connection's next message, or queues a prompt for the panel to send. In the
// other direction the query editors register here, so the assistant's SQL reaches them.

import { defineStore } from 'pinia';
import { markRaw, reactive, shallowRef } from 'vue';
import type { AttachmentRecord } from '../lib/assistant/attachments';
import { blockedMessage, useAiStore } from './ai';
import { useConnectionsStore } from './connections';
import { useWorkspaceStore } from './workspace';

export type AskOutcome = 'queued' | 'attached' | 'missing' | 'blocked';
export type EditorOp = 'insert' | 'replace';

/** What a query editor gives when it registers. */
export interface EditorHandle {
  title(): string;
  /** Puts the text at the cursor and selects it. */
  insert(text: string): void;
  /** Replaces the selection with the text and selects it. */
  replaceSelection(text: string): void;
  /** The selection when it is not blank, else the statement under the cursor; null when that is blank. */
  context(): AttachmentRecord | null;
}

export interface EditorEntry {
  tabId: string;
  connId: string;
  usedAt: number;
  handle: EditorHandle;
}

/** The main window's active editor of each connection, as the assistant window sees it. */
export type EditorsSnapshot = Record<string, { tabId: string; title: string; hasSelection: boolean }>;
/** Sends an editor operation to the main window. */
export type EditorSender = (message: { connectionId: string; tabId: string; op: EditorOp; text: string }) => void;
/** Hands an ask from a tab window to its main window. */
export type AskForwarder = (message: {
  connectionId: string;
  attachments: AttachmentRecord[];
  prompt?: string;
}) => void;

export const kTabGone = 'That query tab is gone — use Open in new tab.';

export const useAssistantBridgeStore = defineStore('assistantBridge', () => {
  const ai = useAiStore();
  const connections = useConnectionsStore();
  const workspace = useWorkspaceStore();
  const editors = reactive(new Map<string, EditorEntry>());
  const selections = reactive(new Map<string, boolean>());
  const remote = shallowRef<{ snapshot: EditorsSnapshot; send: EditorSender } | null>(null);
  let forward: AskForwarder | null = null;
  let clock = 0;

  function ask(connId: string, attachments: readonly (AttachmentRecord | null)[], prompt?: string): AskOutcome {
    const text = prompt?.trim() ?? '';
    if (forward !== null) {
      const copies = attachments
        .filter((item) => item !== null)
        .map((item) => JSON.parse(JSON.stringify(item)) as AttachmentRecord);
      forward({ connectionId: connId, attachments: copies, ...(text !== '' ? { prompt: text } : {}) });
      return text !== '' ? 'queued' : 'attached';
    }
    const config = connId === '' ? null : connections.byId(connId);
    if (config === null) return 'missing';
    if (workspace.get(connId) !== null && workspace.activeId !== connId) workspace.setActive(connId);
    ai.setOpen(true);
    if (blockedMessage(config) !== null) return 'blocked';
    for (const attachment of attachments) if (attachment !== null) ai.attach(connId, attachment);
    if (text !== '') {
      ai.queuePrompt(connId, text);
      return 'queued';
    }
    ai.requestFocus();
    return 'attached';
  }

  function registerEditor(tabId: string, connId: string, handle: EditorHandle): () => void {
    // Kept raw, so that unregistering can tell its own handle from a newer one.
    markRaw(handle);
    editors.set(tabId, { tabId, connId, handle, usedAt: ++clock });
    return () => {
      if (editors.get(tabId)?.handle !== handle) return;
      editors.delete(tabId);
      selections.delete(tabId);
    };
  }

  function touch(tabId: string): void {
    const entry = editors.get(tabId);
    if (entry) entry.usedAt = ++clock;
  }

  function setSelection(tabId: string, hasSelection: boolean): void {
    if (editors.has(tabId)) selections.set(tabId, hasSelection);
  }

  function hasSelection(tabId: string): boolean {
    const snapshot = remote.value?.snapshot;
    if (snapshot) return Object.values(snapshot).some((item) => item.tabId === tabId && item.hasSelection);
    return selections.get(tabId) ?? false;
  }

  function activeEditorFor(connId: string): EditorEntry | null {
    if (remote.value !== null) {
      const { snapshot, send } = remote.value;
      const editor = snapshot[connId];
      if (!editor) return null;
      const apply = (op: EditorOp) => (text: string) => send({ connectionId: connId, tabId: editor.tabId, op, text });
      return {
        tabId: editor.tabId,
        connId,
        usedAt: 0,
        handle: {
          title: () => editor.title,
          insert: apply('insert'),
          replaceSelection: apply('replace'),
          context: () => null,
        },
      };
    }
    const current = workspace.get(connId)?.mainTab;
    const shown = current === undefined ? undefined : editors.get(current);
    if (shown?.connId === connId) return shown;
    let latest: EditorEntry | null = null;
    for (const entry of editors.values())
      if (entry.connId === connId && (latest === null || entry.usedAt > latest.usedAt)) latest = entry;
    return latest;
  }

  /** The main window's side of an editor request from the assistant window: an error text, or null when done. */
  function applyEditorOp(connId: string, tabId: string, op: EditorOp, text: string): string | null {
    const entry = editors.get(tabId);
    if (!entry || entry.connId !== connId) return kTabGone;
    if (op === 'replace') entry.handle.replaceSelection(text);
    else entry.handle.insert(text);
    entry.usedAt = ++clock;
    return null;
  }

  /** What the assistant window is told about this window's editors. */
  function snapshot(): EditorsSnapshot {
    const result: EditorsSnapshot = {};
    const ids = new Set([...editors.values()].map((entry) => entry.connId));
    for (const connId of ids) {
      const entry = activeEditorFor(connId);
      if (entry)
        result[connId] = { tabId: entry.tabId, title: entry.handle.title(), hasSelection: hasSelection(entry.tabId) };
    }
    return result;
  }

  function useRemote(editorsSnapshot: EditorsSnapshot, sender: EditorSender): void {
    remote.value = { snapshot: editorsSnapshot, send: sender };
  }

  function setForward(forwarder: AskForwarder | null): void {
    forward = forwarder;
  }

  return {
    ask,
    registerEditor,
    touch,
    setSelection,
    hasSelection,
    activeEditorFor,
    applyEditorOp,
    snapshot,
    useRemote,
    setForward,
  };
});
