// One entry for every view that hands something to the assistant: `ask` attaches it
// to the connection's next message, or queues a prompt for the panel to send. In the
// other direction the query editors register here, so a card's SQL can go to the cursor.

import { defineStore } from 'pinia';
import { markRaw, reactive } from 'vue';
import type { AttachmentRecord } from '../lib/assistant/attachments';
import { blockedMessage, useAiStore } from './ai';
import { useConnectionsStore } from './connections';
import { useWorkspaceStore } from './workspace';

export type AskOutcome = 'queued' | 'attached' | 'missing' | 'blocked';

/** What a query editor lets the assistant's cards do with it. */
export interface EditorHandle {
  title(): string;
  insert(text: string): void;
  replaceSelection(text: string): void;
}

export interface EditorEntry {
  tabId: string;
  connId: string;
  handle: EditorHandle;
  usedAt: number;
}

export const useAssistantBridgeStore = defineStore('assistantBridge', () => {
  const ai = useAiStore();
  const connections = useConnectionsStore();
  const workspace = useWorkspaceStore();

  function ask(connId: string, attachments: readonly (AttachmentRecord | null)[], prompt?: string): AskOutcome {
    const config = connId === '' ? null : connections.byId(connId);
    if (config === null) return 'missing';
    if (workspace.get(connId) !== null && workspace.activeId !== connId) workspace.setActive(connId);
    ai.setOpen(true);
    if (blockedMessage(config) !== null) return 'blocked';
    for (const attachment of attachments) if (attachment !== null) ai.attach(connId, attachment);
    const text = prompt?.trim() ?? '';
    if (text !== '') {
      ai.queuePrompt(connId, text);
      return 'queued';
    }
    ai.requestFocus();
    return 'attached';
  }

  const editors = reactive(new Map<string, EditorEntry>());
  const selections = reactive(new Map<string, boolean>());
  let uses = 0;

  function registerEditor(tabId: string, connId: string, handle: EditorHandle): () => void {
    // Kept raw: the check below compares it with the handle the editor gave.
    editors.set(tabId, { tabId, connId, handle: markRaw(handle), usedAt: ++uses });
    return () => {
      if (editors.get(tabId)?.handle !== handle) return;
      editors.delete(tabId);
      selections.delete(tabId);
    };
  }

  function touch(tabId: string): void {
    const entry = editors.get(tabId);
    if (entry !== undefined) entry.usedAt = ++uses;
  }

  function setSelection(tabId: string, hasSelection: boolean): void {
    if (editors.has(tabId)) selections.set(tabId, hasSelection);
  }

  const hasSelection = (tabId: string): boolean => selections.get(tabId) === true;

  /** The workspace's current query tab of the connection when it has an editor, else its editor used last. */
  function activeEditorFor(connId: string): EditorEntry | null {
    const current = editors.get(workspace.get(connId)?.mainTab ?? '');
    if (current !== undefined && current.connId === connId) return current;
    let last: EditorEntry | null = null;
    for (const entry of editors.values())
      if (entry.connId === connId && (last === null || entry.usedAt > last.usedAt)) last = entry;
    return last;
  }

  return { ask, registerEditor, touch, setSelection, hasSelection, activeEditorFor };
});
