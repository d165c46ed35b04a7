// One entry for every view that hands something to the assistant: `ask` attaches it
// to the connection's next message, or queues a prompt for the panel to send.

import { defineStore } from 'pinia';
import type { AttachmentRecord } from '../lib/assistant/attachments';
import { blockedMessage, useAiStore } from './ai';
import { useConnectionsStore } from './connections';
import { useWorkspaceStore } from './workspace';

export type AskOutcome = 'queued' | 'attached' | 'missing' | 'blocked';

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

  return { ask };
});
