// Sending a message as a new turn, stopping one that runs, starting a chat over, and reading a card's rows again.

import { api } from '../../bridge/commands';
import type { AttachmentRecord } from '../../lib/assistant/attachments';
import type { useComposer } from './composer';
import type { Conversations } from './conversations';
import { endTurn, messageOf, type AiTurn, type Payload, type ToolBlock } from './model';
import type { SavedChats } from './saved';
import type { TurnStream } from './stream';

// A turn carries at most this many attached records.
const kMaxSentRecords = 8;

interface TurnNeeds {
  chats: Conversations;
  composer: ReturnType<typeof useComposer>;
  saved: SavedChats;
  stream: TurnStream;
  turnOptions: () => Payload;
}

export function useTurns({ chats, composer, saved, stream, turnOptions }: TurnNeeds) {
  const { convs } = chats;

  async function send(connId: string, database: string | null, text: string, attachments?: AttachmentRecord[]) {
    const trimmed = text.trim();
    const files = attachments === undefined ? (composer.pendingFiles[connId] ?? []) : [];
    if ((trimmed === '' && files.length === 0) || chats.isBusy(connId)) return;
    const records = (attachments ?? composer.pending[connId] ?? []).slice(0, kMaxSentRecords);
    const sent = JSON.parse(JSON.stringify(records)) as AttachmentRecord[];
    const sentFiles = files.map((file) => ({ name: file.name, data: file.data }));
    const fileFacts = files.map((file) => ({ name: file.name, size: file.size, kind: file.kind }));
    if (attachments === undefined) composer.dropAttached(connId);
    await stream.ensureListener();
    const conv = chats.conversation(connId, database);
    if (conv.dbChanged !== null) return;
    const options = turnOptions();
    const turn: AiTurn = {
      id: null,
      key: chats.nextTurnKey(),
      text: trimmed,
      blocks: [],
      status: 'sending',
      startedAt: Date.now(),
    };
    if (sent.length > 0) turn.attachments = sent;
    if (fileFacts.length > 0) turn.files = fileFacts;
    conv.turns.push(turn);
    conv.model ??= String(options.model);
    const live = conv.turns.at(-1)!;
    const extra = conv.added.filter((id) => id !== connId);
    try {
      const turnId = await api.aiSend(
        conv.id,
        connId,
        database,
        trimmed,
        options,
        sent.length > 0 ? sent : null,
        extra,
        sentFiles,
      );
      if (live.id === null && typeof turnId === 'string') live.id = turnId;
      if (live.status === 'sending') live.status = 'running';
    } catch (error) {
      live.status = 'error';
      live.error = messageOf(error);
      live.endedAt = Date.now();
      void saved.persist(conv);
    }
  }

  function cancel(connId: string): void {
    stream.applyHeld();
    const conv = convs[connId];
    if (conv === undefined) return;
    void api.aiCancel(conv.id).catch(() => undefined);
    const last = conv.turns.at(-1);
    if (last !== undefined && (last.status === 'sending' || last.status === 'running')) {
      last.status = 'cancelled';
      endTurn(last, Date.now());
      void saved.persist(conv);
    }
  }

  /** Stops every answer that runs, before the chats move to another window. */
  function cancelBusy(): void {
    for (const connId of Object.keys(convs)) if (chats.isBusy(connId)) cancel(connId);
  }

  function newChat(connId: string, database?: string | null): void {
    const old = convs[connId];
    if (old !== undefined) void api.aiReset(old.id).catch(() => undefined);
    const next = database !== undefined ? database : (old?.dbChanged ?? old?.database ?? null);
    delete convs[connId];
    chats.conversation(connId, next);
  }

  function forget(connId: string): void {
    composer.forgetComposer(connId);
    const old = convs[connId];
    if (old !== undefined) void api.aiReset(old.id).catch(() => undefined);
    delete convs[connId];
  }

  /** Reads a table or chart card's rows again on `connId`; the chat is not saved with them. */
  async function rerun(connId: string, block: ToolBlock): Promise<void> {
    const ui = block.ui;
    if (ui === null || (ui.kind !== 'table' && ui.kind !== 'chart')) return;
    const reply = await api.aiReread(connId, String(ui.sql ?? ''), ui.kind === 'chart' ? 5000 : 1000);
    ui.columns = reply.columns ?? [];
    ui.rows = reply.rows ?? [];
    ui.truncated = reply.truncated === true;
    delete ui.stripped;
  }

  return { send, cancel, cancelBusy, newChat, forget, rerun };
}
