// The assistant's chats in this window: conversations per connection, sending a
// message, the "ai:event" stream that builds each answer, saving and reopening.

import { defineStore } from 'pinia';
import { reactive, ref, watch } from 'vue';
import { api, listen, type ConnectionConfig } from '../bridge/commands';
import { addPending, kMaxPendingFiles, type AttachmentRecord, type PendingFile } from '../lib/assistant/attachments';
import { profileOf } from '../lib/assistantProfile';
import { chartSpecProblem } from '../lib/assistant/toolCards';
import { firstDiagramError } from '../lib/markdown/diagrams';
import { readStored, writeStored } from '../lib/storage';
import { useSettingsStore } from './settings';
import { effectiveAssistantModel } from './settingsModel';

export const kAiPanelKey = 'trelvane.aiPanel';
export const kAiDetachedKey = 'trelvane.aiDetached';

export type TurnStatus = 'sending' | 'running' | 'done' | 'error' | 'refused' | 'cancelled';
const kFinal: readonly TurnStatus[] = ['done', 'error', 'refused', 'cancelled'];
export const isFinal = (status: TurnStatus) => kFinal.includes(status);

type Payload = Record<string, unknown>;

export type AiBlock =
  | { kind: 'text'; id: number; text: string }
  | { kind: 'thinking'; id: number; text: string; done: boolean }
  | {
      kind: 'tool';
      id: number;
      toolUseId: string;
      name: string;
      input: unknown;
      status: 'running' | 'done' | 'error';
      ui: Payload | null;
    };

export interface AiTurn {
  id: string | null;
  key: number;
  text: string;
  attachments?: AttachmentRecord[];
  files?: { name: string; size: number; kind: string }[];
  status: TurnStatus;
  startedAt: number;
  endedAt?: number;
  error?: string;
  stopReason?: string;
  usage?: Payload;
  fallback?: { from: string; to: string };
  from?: { name: string; seq: number };
  statusText?: string;
  blocks: AiBlock[];
}

export interface AiConversation {
  id: string;
  connectionId: string;
  database: string | null;
  model?: string;
  title?: string;
  turns: AiTurn[];
  added: string[];
  dbChanged: string | null;
  stripped?: boolean;
}

export interface ChatSummary {
  id: string;
  title: string;
  database: string | null;
  model: string | null;
  createdAt: number;
  updatedAt: number;
  turns: number;
  stripped: boolean;
}

// Saved chats of a connection, and where the bytes of those that could not be read were kept.
interface ChatListing {
  chats: ChatSummary[];
  keptAside: string[];
}

export function keptAsideNotice(paths: string[]): string | null {
  if (paths.length === 0) return null;
  if (paths.length === 1) return `A saved chat couldn't be read; its bytes were kept in ${paths[0]}`;
  return `${paths.length} saved chats couldn't be read; their bytes were kept in ${paths.join(', ')}`;
}

export interface CliStatus {
  found?: boolean;
  loggedIn?: boolean | null;
  authMethod?: string | null;
  subscriptionType?: string | null;
  email?: string | null;
  version?: string | null;
  path?: string | null;
  unsupported?: string | null;
  note?: string | null;
}

export interface HandedState {
  convs: Record<string, AiConversation>;
  pending: Record<string, AttachmentRecord[]>;
  queued: Record<string, string>;
  drafts: Record<string, string>;
}

// The longest that streamed text waits for a frame.
const kHeldMs = 100;

const kRefusal = 'Claude declined this request. It was not kept in the conversation — try rephrasing it.';

/** A version-4 UUID: the platform's when it has one, else from 16 random bytes. */
export function newConversationId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The error's own message, without its detail. */
export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null) {
    const message = (error as Payload).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return String(error);
}

/** Why the assistant may not work on this connection, or null when it may. */
export function blockedMessage(connection: ConnectionConfig | null): string | null {
  if (connection === null) return null;
  if (connection.mcpAccess === 'off')
    return `AI access is off for “${connection.name}”. Turn it on under Settings → AI agents to use the assistant here.`;
  if (connection.isProduction && !profileOf(connection).allowOnProduction)
    return `“${connection.name}” is a production connection. The assistant only reads, but its queries still run on the server — allow it on this connection (edit the connection → Assistant) if that's OK.`;
  return null;
}

/** The title a chat gets at its first save: the first text, else its file names, at most 120 characters. */
export function chatTitle(conversation: AiConversation): string {
  const first = conversation.turns[0];
  if (first === undefined) return '';
  const text = first.text.trim() !== '' ? first.text.trim() : (first.files ?? []).map((file) => file.name).join(', ');
  return text.slice(0, 120);
}

/** The saved form: turns copied without their transient progress line. */
export function savedForm(conversation: AiConversation): Payload {
  const turns = conversation.turns.map((turn) => {
    const copy = JSON.parse(JSON.stringify(turn)) as Payload;
    delete copy.statusText;
    return copy;
  });
  return {
    id: conversation.id,
    connectionId: conversation.connectionId,
    database: conversation.database,
    model: conversation.model ?? null,
    title: conversation.title ?? '',
    turns,
  };
}

function endTurn(turn: AiTurn, now: number): void {
  turn.endedAt = now;
  delete turn.statusText;
  for (const block of turn.blocks) {
    if (block.kind === 'thinking') block.done = true;
    if (block.kind === 'tool' && block.status === 'running') block.status = turn.status === 'done' ? 'done' : 'error';
  }
}

/** Checks a pending chart or document; answers the error to report, or null when it drew. */
export async function checkPendingCard(ui: Payload, dark: boolean): Promise<string | null> {
  if (ui.kind === 'chart') {
    const columns = Array.isArray(ui.columns) ? (ui.columns as { name?: unknown }[]) : [];
    return chartSpecProblem(
      ui.spec,
      columns.map((column) => ({ name: String(column.name ?? '') })),
    );
  }
  return firstDiagramError(typeof ui.markdown === 'string' ? ui.markdown : '', dark);
}

export const useAiStore = defineStore('ai', () => {
  const settings = useSettingsStore();
  const convs = reactive<Record<string, AiConversation>>({});
  const cli = ref<CliStatus | null>(null);
  const checkingCli = ref(false);
  const limits = ref<Payload | null>(null);
  const open = ref(readStored(kAiPanelKey) === '1');
  const detached = ref(false);
  const history = reactive<Record<string, ChatSummary[]>>({});
  const persistError = ref<string | null>(null);
  const drafts = reactive<Record<string, string>>({});
  const queued = reactive<Record<string, string>>({});
  const pending = reactive<Record<string, AttachmentRecord[]>>({});
  const pendingFiles = reactive<Record<string, PendingFile[]>>({});
  const focusTick = ref(0);

  const restored = new Set<string>();
  const saves = new Map<string, Promise<unknown>>();
  let turnKey = 0;
  let listening: Promise<unknown> | null = null;

  watch(open, (value) => writeStored(kAiPanelKey, value ? '1' : '0'));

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

  function isBusy(connId: string): boolean {
    const last = convs[connId]?.turns.at(-1);
    return last !== undefined && (last.status === 'sending' || last.status === 'running');
  }

  const anyBusy = () => Object.keys(convs).some(isBusy);

  function turnOptions(): Payload {
    const group = settings.assistant;
    const path = group.cliPath.trim();
    return {
      ...effectiveAssistantModel(group),
      maxRows: group.maxRows,
      allowProduction: group.allowProduction,
      timeoutSecs: group.timeoutSecs,
      allowAnalyzeProduction: group.allowAnalyzeProduction,
      quick: group.quick,
      cliPath: path === '' ? null : path,
    };
  }

  function ensureListener(): Promise<unknown> {
    listening ??= Promise.all([
      listen<Payload>('ai:event', (event) => receive(event.payload)),
      listen<Payload>('room:turn', (event) => addRoomTurn(event.payload)),
    ]);
    return listening;
  }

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

  async function send(connId: string, database: string | null, text: string, attachments?: AttachmentRecord[]) {
    const trimmed = text.trim();
    const files = attachments === undefined ? (pendingFiles[connId] ?? []) : [];
    if ((trimmed === '' && files.length === 0) || isBusy(connId)) return;
    const fromPending = attachments === undefined;
    const sent = JSON.parse(JSON.stringify((attachments ?? pending[connId] ?? []).slice(0, 8))) as AttachmentRecord[];
    const sentFiles = files.map((file) => ({ name: file.name, data: file.data }));
    const fileFacts = files.map((file) => ({ name: file.name, size: file.size, kind: file.kind }));
    if (fromPending) {
      delete pending[connId];
      delete pendingFiles[connId];
    }
    await ensureListener();
    const conv = conversation(connId, database);
    if (conv.dbChanged !== null) return;
    const options = turnOptions();
    const turn: AiTurn = {
      id: null,
      key: ++turnKey,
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
      void persist(conv);
    }
  }

  function findTurn(conv: AiConversation, turnId: unknown): AiTurn | null {
    const found = conv.turns.find((turn) => turn.id !== null && turn.id === turnId);
    if (found !== undefined) return found;
    const last = conv.turns.at(-1);
    if (last !== undefined && last.id === null && last.status === 'sending' && typeof turnId === 'string') {
      last.id = turnId;
      last.status = 'running';
      return last;
    }
    return null;
  }

  function toolBlock(turn: AiTurn, toolUseId: unknown) {
    return turn.blocks.find((block) => block.kind === 'tool' && block.toolUseId === toolUseId) as
      Extract<AiBlock, { kind: 'tool' }> | undefined;
  }

  function blockById(turn: AiTurn, id: unknown): AiBlock | undefined {
    return turn.blocks.find((block) => block.id === id);
  }

  function applyToolResult(turn: AiTurn, event: Payload): void {
    let block = toolBlock(turn, event.toolUseId);
    if (block === undefined) {
      turn.blocks.push({
        kind: 'tool',
        id: -Date.now(),
        toolUseId: String(event.toolUseId ?? ''),
        name: String(event.name ?? ''),
        input: event.input ?? null,
        status: 'running',
        ui: null,
      });
      block = turn.blocks.at(-1) as Extract<AiBlock, { kind: 'tool' }>;
    }
    const ui = (event.ui ?? null) as Payload | null;
    block.ui = ui;
    if (block.input === null || block.input === undefined) block.input = event.input ?? null;
    block.status = event.pending ? 'running' : event.isError ? 'error' : 'done';
    if (event.pending && ui !== null && (ui.kind === 'chart' || ui.kind === 'document')) {
      const ackId = String((ui.kind === 'chart' ? ui.chartId : ui.docId) ?? '');
      const card = block.ui as Payload;
      void checkPendingCard(ui, settings.isDark)
        .catch((failure: unknown) => (failure instanceof Error ? failure.message : String(failure)))
        .then((error) => {
          if (error !== null) card.renderError = error;
          return api.aiChartAck(ackId, error);
        })
        .catch(() => undefined);
    }
  }

  // An answer streams as thousands of small deltas, many to a script call: consecutive ones of one block are joined
  // and applied once a frame, so that the answer renders once a frame, not once a delta. Any other event, a Stop or a
  // hand-over applies them first, so the order holds.
  let held: { event: Payload; parts: string[] } | null = null;
  let wake: (() => void) | null = null;
  const isDelta = (event: Payload) => event.type === 'text_delta' || event.type === 'thinking_delta';
  const sameBlock = (a: Payload, b: Payload) =>
    a.type === b.type && a.block === b.block && a.turnId === b.turnId && a.conversationId === b.conversationId;

  function applyHeld(): void {
    wake?.();
    wake = null;
    if (held === null) return;
    const { event, parts } = held;
    held = null;
    handle({ ...event, text: parts.join('') });
  }

  function holdUntilFrame(): void {
    if (wake !== null) return;
    // A hidden page gets no frames: the timer applies the text then.
    const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(applyHeld) : null;
    const timer = setTimeout(applyHeld, kHeldMs);
    wake = () => {
      if (frame !== null) cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }

  /** An "ai:event" as the window gets it: deltas wait for the next frame, joined. */
  function receive(event: Payload): void {
    if (isDelta(event) && held !== null && sameBlock(held.event, event)) {
      held.parts.push(String(event.text ?? ''));
      return;
    }
    applyHeld();
    if (!isDelta(event)) {
      handle(event);
      return;
    }
    held = { event, parts: [String(event.text ?? '')] };
    holdUntilFrame();
  }

  function handle(event: Payload): void {
    applyHeld();
    const conv = Object.values(convs).find((candidate) => candidate.id === event.conversationId);
    if (conv === undefined) return;
    const turn = findTurn(conv, event.turnId);
    if (turn === null) return;
    if (turn.status === 'cancelled' && event.type !== 'cancelled') return;
    const wasFinal = isFinal(turn.status);
    const now = Date.now();
    switch (event.type) {
      case 'block_start': {
        const id = Number(event.block);
        if (event.kind === 'text') turn.blocks.push({ kind: 'text', id, text: '' });
        else if (event.kind === 'tool_use')
          turn.blocks.push({
            kind: 'tool',
            id,
            toolUseId: String(event.toolUseId ?? ''),
            name: String(event.name ?? ''),
            input: null,
            status: 'running',
            ui: null,
          });
        else turn.blocks.push({ kind: 'thinking', id, text: '', done: false });
        delete turn.statusText;
        break;
      }
      case 'text_delta':
      case 'thinking_delta': {
        const block = blockById(turn, event.block);
        if (block !== undefined && block.kind !== 'tool') block.text += String(event.text ?? '');
        break;
      }
      case 'block_stop': {
        const block = blockById(turn, event.block);
        if (block?.kind === 'thinking') block.done = true;
        break;
      }
      case 'tool_input': {
        const block = blockById(turn, event.block);
        if (block?.kind === 'tool') block.input = event.input ?? null;
        break;
      }
      case 'tool_result':
        applyToolResult(turn, event);
        break;
      case 'tool_done': {
        const block = toolBlock(turn, event.toolUseId);
        const kind = block?.ui?.kind;
        if (block === undefined || block.status !== 'running' || kind === 'chart' || kind === 'document') break;
        block.status = event.isError ? 'error' : 'done';
        if (block.ui === null && event.isError) {
          const text = typeof event.text === 'string' && event.text !== '' ? event.text : 'The tool call failed.';
          block.ui = { kind: 'error', message: text };
        }
        break;
      }
      case 'usage':
        turn.usage = (event.usage ?? undefined) as Payload | undefined;
        break;
      case 'limits':
        limits.value = (event.info ?? null) as Payload | null;
        break;
      case 'fallback':
        turn.fallback = { from: String(event.from ?? ''), to: String(event.to ?? '') };
        break;
      case 'status':
        turn.statusText = String(event.text ?? '');
        break;
      case 'done':
      case 'refusal':
      case 'error':
      case 'cancelled':
        if (event.type === 'done') {
          turn.status = 'done';
          if (typeof event.stopReason === 'string') turn.stopReason = event.stopReason;
        } else if (event.type === 'refusal') {
          turn.status = 'refused';
          const explanation = (event.details as Payload | null | undefined)?.explanation;
          turn.error = typeof explanation === 'string' && explanation !== '' ? explanation : kRefusal;
        } else if (event.type === 'error') {
          turn.status = 'error';
          turn.error = String(event.message ?? '');
        } else turn.status = 'cancelled';
        endTurn(turn, now);
        break;
      default:
        return;
    }
    if (!wasFinal && isFinal(turn.status)) void persist(conv);
  }

  function addRoomTurn(event: Payload): void {
    applyHeld();
    const conv = Object.values(convs).find((candidate) => candidate.id === event.conversationId);
    if (conv === undefined || conv.turns.some((turn) => turn.id === event.turnId)) return;
    conv.turns.push({
      id: String(event.turnId),
      key: ++turnKey,
      text: String(event.text ?? ''),
      blocks: [],
      status: 'running',
      startedAt: Date.now(),
      from: { name: String(event.from ?? ''), seq: Number(event.seq) },
    });
  }

  function restoreTurns(stored: Payload, connId: string, database: string | null): AiConversation {
    const turns = (Array.isArray(stored.turns) ? stored.turns : []) as AiTurn[];
    for (const turn of turns) {
      turn.key = ++turnKey;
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
    if (isBusy(connId)) return;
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
      conversation(connId, current.dbChanged ?? current.database);
    }
  }

  function cancel(connId: string): void {
    applyHeld();
    const conv = convs[connId];
    if (conv === undefined) return;
    void api.aiCancel(conv.id).catch(() => undefined);
    const last = conv.turns.at(-1);
    if (last !== undefined && (last.status === 'sending' || last.status === 'running')) {
      last.status = 'cancelled';
      endTurn(last, Date.now());
      void persist(conv);
    }
  }

  /** Stops every answer that runs, before the chats move to another window. */
  function cancelBusy(): void {
    for (const connId of Object.keys(convs)) if (isBusy(connId)) cancel(connId);
  }

  function newChat(connId: string, database?: string | null): void {
    const old = convs[connId];
    if (old !== undefined) void api.aiReset(old.id).catch(() => undefined);
    const next = database !== undefined ? database : (old?.dbChanged ?? old?.database ?? null);
    delete convs[connId];
    conversation(connId, next);
  }

  function forget(connId: string): void {
    delete pending[connId];
    delete pendingFiles[connId];
    delete queued[connId];
    delete drafts[connId];
    const old = convs[connId];
    if (old !== undefined) void api.aiReset(old.id).catch(() => undefined);
    delete convs[connId];
  }

  async function refreshCli(): Promise<void> {
    checkingCli.value = true;
    const path = settings.assistant.cliPath.trim();
    try {
      cli.value = (await api.aiCliStatus(path === '' ? null : path)) as CliStatus;
    } catch {
      cli.value = { found: false };
    } finally {
      checkingCli.value = false;
    }
  }

  const ready = () =>
    cli.value !== null && cli.value.found === true && cli.value.loggedIn !== false && !cli.value.unsupported;

  function addConnection(connId: string, database: string | null, otherId: string): void {
    const conv = convs[connId] ?? conversation(connId, database);
    if (otherId === connId || conv.added.includes(otherId) || conv.added.length >= 3) return;
    conv.added.push(otherId);
  }

  function removeConnection(connId: string, otherId: string): void {
    const conv = convs[connId];
    if (conv !== undefined) conv.added = conv.added.filter((id) => id !== otherId);
  }

  const addedFor = (connId: string) => convs[connId]?.added ?? [];

  /** Reads a table or chart card's rows again on `connId`; the chat is not saved with them. */
  async function rerun(connId: string, block: Extract<AiBlock, { kind: 'tool' }>): Promise<void> {
    const ui = block.ui;
    if (ui === null || (ui.kind !== 'table' && ui.kind !== 'chart')) return;
    const reply = await api.aiReread(connId, String(ui.sql ?? ''), ui.kind === 'chart' ? 5000 : 1000);
    ui.columns = reply.columns ?? [];
    ui.rows = reply.rows ?? [];
    ui.truncated = reply.truncated === true;
    delete ui.stripped;
  }

  function setDraft(connId: string, text: string): void {
    if (text === '') delete drafts[connId];
    else drafts[connId] = text;
  }

  function queuePrompt(connId: string, prompt: string): void {
    queued[connId] = prompt;
  }

  function takeQueued(connId: string): string | null {
    const prompt = queued[connId] ?? null;
    delete queued[connId];
    return prompt;
  }

  const requestFocus = () => void focusTick.value++;

  function attach(connId: string, attachment: AttachmentRecord): void {
    pending[connId] = addPending(pending[connId] ?? [], attachment);
  }

  function detach(connId: string, index: number): void {
    const list = pending[connId];
    if (list === undefined) return;
    list.splice(index, 1);
    if (list.length === 0) delete pending[connId];
  }

  const clearPending = (connId: string) => void delete pending[connId];
  const pendingFor = (connId: string) => pending[connId] ?? [];

  function addFiles(connId: string, files: readonly PendingFile[]): void {
    pendingFiles[connId] = [...(pendingFiles[connId] ?? []), ...files].slice(0, kMaxPendingFiles);
  }

  function removeFile(connId: string, fileId: string): void {
    const left = (pendingFiles[connId] ?? []).filter((file) => file.id !== fileId);
    if (left.length === 0) delete pendingFiles[connId];
    else pendingFiles[connId] = left;
  }

  const filesFor = (connId: string) => pendingFiles[connId] ?? [];

  function setOpen(value: boolean): void {
    open.value = value;
  }

  function setDetached(value: boolean): void {
    detached.value = value;
  }

  function exportState(): HandedState {
    applyHeld();
    return JSON.parse(JSON.stringify({ convs, pending, queued, drafts })) as HandedState;
  }

  function handOver(): void {
    for (const map of [convs, pending, queued, drafts] as Record<string, unknown>[])
      for (const key of Object.keys(map)) delete map[key];
  }

  function importState(state: HandedState): void {
    for (const [connId, conv] of Object.entries(state.convs ?? {})) {
      for (const turn of conv.turns) turnKey = Math.max(turnKey, turn.key);
      convs[connId] = conv;
      restored.add(connId);
    }
    Object.assign(pending, state.pending ?? {});
    Object.assign(queued, state.queued ?? {});
    for (const [connId, text] of Object.entries(state.drafts ?? {})) if (text !== '') drafts[connId] = text;
  }

  return {
    convs,
    cli,
    checkingCli,
    limits,
    open,
    detached,
    history,
    persistError,
    drafts,
    queued,
    pending,
    pendingFiles,
    focusTick,
    conversation,
    send,
    isBusy,
    anyBusy,
    cancel,
    cancelBusy,
    newChat,
    forget,
    handle,
    addRoomTurn,
    ensureListener,
    persist,
    refreshHistory,
    restoreLatest,
    openSaved,
    renameSaved,
    deleteSaved,
    refreshCli,
    ready,
    turnOptions,
    addConnection,
    removeConnection,
    addedFor,
    rerun,
    setDraft,
    queuePrompt,
    takeQueued,
    requestFocus,
    attach,
    detach,
    clearPending,
    pendingFor,
    addFiles,
    removeFile,
    filesFor,
    setOpen,
    setDetached,
    exportState,
    importState,
    handOver,
  };
});
