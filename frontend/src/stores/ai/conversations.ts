// The open chat of each connection, and the connections a chat reads besides its own.

import { reactive } from 'vue';
import { newConversationId, type AiConversation } from './model';

// A chat may read this many other open connections.
const kMaxAdded = 3;

export function useConversations() {
  const convs = reactive<Record<string, AiConversation>>({});
  // Turn keys are unique across every chat of the window, restored and handed-over ones too.
  let turnKey = 0;
  const nextTurnKey = () => ++turnKey;
  const seenTurnKey = (key: number) => void (turnKey = Math.max(turnKey, key));

  function conversation(connId: string, database: string | null): AiConversation {
    const held = convs[connId];
    if (held === undefined) {
      convs[connId] = {
        id: newConversationId(),
        connectionId: connId,
        database,
        turns: [],
        added: [],
        dbChanged: null,
      };
      return convs[connId]!;
    }
    if (held.turns.length > 0) held.dbChanged = database === held.database ? null : database;
    else held.database = database;
    return held;
  }

  const byId = (conversationId: unknown) => Object.values(convs).find((candidate) => candidate.id === conversationId);

  function isBusy(connId: string): boolean {
    const last = convs[connId]?.turns.at(-1);
    return last !== undefined && (last.status === 'sending' || last.status === 'running');
  }

  const anyBusy = () => Object.keys(convs).some(isBusy);

  function addConnection(connId: string, database: string | null, otherId: string): void {
    const conv = convs[connId] ?? conversation(connId, database);
    if (otherId === connId || conv.added.includes(otherId) || conv.added.length >= kMaxAdded) return;
    conv.added.push(otherId);
  }

  function removeConnection(connId: string, otherId: string): void {
    const conv = convs[connId];
    if (conv !== undefined) conv.added = conv.added.filter((id) => id !== otherId);
  }

  const addedFor = (connId: string) => convs[connId]?.added ?? [];

  return {
    convs,
    nextTurnKey,
    seenTurnKey,
    conversation,
    byId,
    isBusy,
    anyBusy,
    addConnection,
    removeConnection,
    addedFor,
  };
}

export type Conversations = ReturnType<typeof useConversations>;
