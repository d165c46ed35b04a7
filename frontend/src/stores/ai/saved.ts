// Chats kept on disk per connection: saving each one after its turns, listing, reopening, renaming and deleting.

import { reactive, ref } from 'vue';
import { api } from '../../bridge/commands';
import type { Conversations } from './conversations';
import {
  chatTitle,
  isFinal,
  keptAsideNotice,
  messageOf,
  savedForm,
  type AiConversation,
  type AiTurn,
  type ChatListing,
  type ChatSummary,
  type Payload,
} from './model';

export function useSavedChats(chats: Conversations) {
  const { convs } = chats;
  const history = reactive<Record<string, ChatSummary[]>>({});
  const persistError = ref<string | null>(null);
  // Connections whose latest chat was reopened already, or that got their chats from another window.
  const restored = new Set<string>();
  const saves = new Map<string, Promise<unknown>>();

  function persist(conv: AiConversation): Promise<unknown> {
    if (conv.turns.length === 0) return Promise.resolve();
    if (!conv.title) conv.title = chatTitle(conv);
    const previous = saves.get(conv.id) ?? Promise.resolve();
    const next = previous
      .catch(() => undefined)
      .then(async () => {
        try {
          const summary = (await api.aiSaveConversation(savedForm(conv))) as unknown as ChatSummary;
          persistError.value = null;
          const listed = history[conv.connectionId];
          if (listed !== undefined)
            history[conv.connectionId] = [summary, ...listed.filter((entry) => entry.id !== summary.id)];
        } catch (error) {
          persistError.value = `This chat couldn't be saved: ${messageOf(error)}`;
          throw error;
        }
      });
    saves.set(conv.id, next);
    return next.catch(() => undefined);
  }

  function restoreTurns(stored: Payload, connId: string, database: string | null): AiConversation {
    const turns = (Array.isArray(stored.turns) ? stored.turns : []) as AiTurn[];
    for (const turn of turns) {
      turn.key = chats.nextTurnKey();
      if (!isFinal(turn.status)) turn.status = 'cancelled';
      turn.blocks = Array.isArray(turn.blocks) ? turn.blocks : [];
      for (const block of turn.blocks) {
        if (block.kind === 'thinking') block.done = true;
        if (block.kind === 'tool' && block.status === 'running') block.status = 'error';
      }
    }
    const savedDb = (stored.database ?? null) as string | null;
    const conv: AiConversation = {
      id: String(stored.id),
      connectionId: connId,
      database: savedDb,
      turns,
      added: [],
      dbChanged: database !== savedDb ? database : null,
      stripped: stored.stripped === true,
    };
    if (typeof stored.model === 'string') conv.model = stored.model;
    if (typeof stored.title === 'string') conv.title = stored.title;
    return conv;
  }

  async function refreshHistory(connId: string): Promise<ChatSummary[]> {
    try {
      const listing = (await api.aiListConversations(connId)) as unknown as ChatListing;
      history[connId] = listing.chats;
      // The backend keeps each such file aside once, so this is said once.
      const notice = keptAsideNotice(listing.keptAside);
      if (notice !== null) persistError.value = notice;
      return listing.chats;
    } catch (error) {
      persistError.value = `Saved chats couldn't be listed: ${messageOf(error)}`;
      return history[connId] ?? [];
    }
  }

  async function openSaved(connId: string, id: string, database: string | null): Promise<void> {
    if (chats.isBusy(connId)) return;
    let stored: Payload | null;
    try {
      stored = (await api.aiLoadConversation(connId, id)) as Payload | null;
    } catch (error) {
      persistError.value = `That chat couldn't be opened: ${messageOf(error)}`;
      return;
    }
    if (stored === null) {
      persistError.value = "That chat couldn't be opened: it is no longer saved";
      return;
    }
    const current = convs[connId];
    if (current !== undefined && current.id !== id) void api.aiReset(current.id).catch(() => undefined);
    convs[connId] = restoreTurns(stored, connId, database);
  }

  async function restoreLatest(connId: string, database: string | null): Promise<void> {
    if (restored.has(connId) || convs[connId] !== undefined) return;
    restored.add(connId);
    const listed = await refreshHistory(connId);
    if (listed.length > 0 && convs[connId] === undefined) await openSaved(connId, listed[0]!.id, database);
  }

  async function renameSaved(connId: string, id: string, title: string): Promise<void> {
    const summary = (await api.aiRenameConversation(connId, id, title)) as unknown as ChatSummary;
    const current = convs[connId];
    if (current?.id === id) current.title = summary.title;
    const listed = history[connId];
    if (listed !== undefined) history[connId] = listed.map((entry) => (entry.id === id ? summary : entry));
  }

  async function deleteSaved(connId: string, id: string): Promise<void> {
    await api.aiDeleteConversation(connId, id);
    const listed = history[connId];
    if (listed !== undefined) history[connId] = listed.filter((entry) => entry.id !== id);
    const current = convs[connId];
    if (current?.id === id) {
      delete convs[connId];
      chats.conversation(connId, current.dbChanged ?? current.database);
    }
  }

  const markRestored = (connId: string) => void restored.add(connId);

  return {
    history,
    persistError,
    persist,
    refreshHistory,
    restoreLatest,
    openSaved,
    renameSaved,
    deleteSaved,
    markRestored,
  };
}

export type SavedChats = ReturnType<typeof useSavedChats>;
