// The assistant's chats in this window: conversations per connection, sending a
// message, the "ai:event" stream that builds each answer, saving and reopening.
// Each role lives in a part under ai/; this store joins them behind one API.

import { defineStore } from 'pinia';
import { useAgentProgram } from './ai/agent';
import { useComposer } from './ai/composer';
import { useConversations } from './ai/conversations';
import { useHandOver } from './ai/handover';
import { useSavedChats } from './ai/saved';
import { useTurnStream } from './ai/stream';
import { useTurns } from './ai/turns';
import { useSettingsStore } from './settings';

export { kAiDetachedKey, kAiPanelKey } from './ai/handover';
export { checkPendingCard } from './ai/stream';
export {
  blockedMessage,
  chatTitle,
  isFinal,
  keptAsideNotice,
  messageOf,
  newConversationId,
  savedForm,
  type AiBlock,
  type AiConversation,
  type AiTurn,
  type ChatSummary,
  type CliStatus,
  type HandedState,
  type TurnStatus,
} from './ai/model';

export const useAiStore = defineStore('ai', () => {
  const settings = useSettingsStore();
  const chats = useConversations();
  const composer = useComposer();
  const agent = useAgentProgram(settings);
  const saved = useSavedChats(chats);
  const stream = useTurnStream({
    chats,
    limits: agent.limits,
    persist: saved.persist,
    isDark: () => settings.isDark,
  });
  const turns = useTurns({ chats, composer, saved, stream, turnOptions: agent.turnOptions });
  const placement = useHandOver({ chats, composer, saved, stream });

  return {
    convs: chats.convs,
    cli: agent.cli,
    checkingCli: agent.checkingCli,
    limits: agent.limits,
    open: placement.open,
    detached: placement.detached,
    history: saved.history,
    persistError: saved.persistError,
    drafts: composer.drafts,
    queued: composer.queued,
    pending: composer.pending,
    pendingFiles: composer.pendingFiles,
    focusTick: composer.focusTick,
    conversation: chats.conversation,
    send: turns.send,
    isBusy: chats.isBusy,
    anyBusy: chats.anyBusy,
    cancel: turns.cancel,
    cancelBusy: turns.cancelBusy,
    newChat: turns.newChat,
    forget: turns.forget,
    handle: stream.handle,
    addRoomTurn: stream.addRoomTurn,
    ensureListener: stream.ensureListener,
    persist: saved.persist,
    refreshHistory: saved.refreshHistory,
    restoreLatest: saved.restoreLatest,
    openSaved: saved.openSaved,
    renameSaved: saved.renameSaved,
    deleteSaved: saved.deleteSaved,
    refreshCli: agent.refreshCli,
    ready: agent.ready,
    turnOptions: agent.turnOptions,
    addConnection: chats.addConnection,
    removeConnection: chats.removeConnection,
    addedFor: chats.addedFor,
    rerun: turns.rerun,
    setDraft: composer.setDraft,
    queuePrompt: composer.queuePrompt,
    takeQueued: composer.takeQueued,
    requestFocus: composer.requestFocus,
    attach: composer.attach,
    detach: composer.detach,
    clearPending: composer.clearPending,
    pendingFor: composer.pendingFor,
    addFiles: composer.addFiles,
    removeFile: composer.removeFile,
    filesFor: composer.filesFor,
    setOpen: placement.setOpen,
    setDetached: placement.setDetached,
    exportState: placement.exportState,
    importState: placement.importState,
    handOver: placement.handOver,
  };
});
