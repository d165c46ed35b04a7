// The "ai:event" stream that builds each answer, and the "room:turn" events that bring a room member's turn.

import type { Ref } from 'vue';
import { api, listen } from '../../bridge/commands';
import { chartSpecProblem } from '../../lib/assistant/toolCards';
import { firstDiagramError } from '../../lib/markdown/diagrams';
import { useTableMapsStore } from '../tableMaps';
import type { Conversations } from './conversations';
import {
  endTurn,
  isFinal,
  type AiBlock,
  type AiConversation,
  type AiTurn,
  type Payload,
  type ToolBlock,
} from './model';

// The longest that streamed text waits for a frame.
const kHeldMs = 100;

const kRefusal = 'Claude declined this request. It was not kept in the conversation — try rephrasing it.';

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
  return turn.blocks.find((block) => block.kind === 'tool' && block.toolUseId === toolUseId) as ToolBlock | undefined;
}

function blockById(turn: AiTurn, id: unknown): AiBlock | undefined {
  return turn.blocks.find((block) => block.id === id);
}

function endWith(turn: AiTurn, event: Payload, now: number): void {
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
}

interface StreamNeeds {
  chats: Conversations;
  limits: Ref<Payload | null>;
  persist: (conv: AiConversation) => Promise<unknown>;
  isDark: () => boolean;
}

export function useTurnStream({ chats, limits, persist, isDark }: StreamNeeds) {
  let listening: Promise<unknown> | null = null;

  function ensureListener(): Promise<unknown> {
    listening ??= Promise.all([
      listen<Payload>('ai:event', (event) => receive(event.payload)),
      listen<Payload>('room:turn', (event) => addRoomTurn(event.payload)),
    ]);
    return listening;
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
      block = turn.blocks.at(-1) as ToolBlock;
    }
    const ui = (event.ui ?? null) as Payload | null;
    block.ui = ui;
    if (block.input === null || block.input === undefined) block.input = event.input ?? null;
    block.status = event.pending ? 'running' : event.isError ? 'error' : 'done';
    // a new version of a map: whatever shows it in any window reads it again
    if (block.status === 'done' && ui?.kind === 'tablemap' && typeof ui.mapId === 'string')
      useTableMapsStore().changed(ui.mapId);
    if (event.pending && ui !== null && (ui.kind === 'chart' || ui.kind === 'document')) {
      const ackId = String((ui.kind === 'chart' ? ui.chartId : ui.docId) ?? '');
      const card = block.ui as Payload;
      void checkPendingCard(ui, isDark())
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

  function startBlock(turn: AiTurn, event: Payload): void {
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
  }

  function finishTool(turn: AiTurn, event: Payload): void {
    const block = toolBlock(turn, event.toolUseId);
    const kind = block?.ui?.kind;
    if (block === undefined || block.status !== 'running' || kind === 'chart' || kind === 'document') return;
    block.status = event.isError ? 'error' : 'done';
    if (block.ui === null && event.isError) {
      const text = typeof event.text === 'string' && event.text !== '' ? event.text : 'The tool call failed.';
      block.ui = { kind: 'error', message: text };
    }
  }

  function handle(event: Payload): void {
    applyHeld();
    const conv = chats.byId(event.conversationId);
    if (conv === undefined) return;
    const turn = findTurn(conv, event.turnId);
    if (turn === null) return;
    if (turn.status === 'cancelled' && event.type !== 'cancelled') return;
    const wasFinal = isFinal(turn.status);
    const now = Date.now();
    switch (event.type) {
      case 'block_start':
        startBlock(turn, event);
        break;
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
      case 'tool_done':
        finishTool(turn, event);
        break;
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
        endWith(turn, event, now);
        break;
      default:
        return;
    }
    if (!wasFinal && isFinal(turn.status)) void persist(conv);
  }

  function addRoomTurn(event: Payload): void {
    applyHeld();
    const conv = chats.byId(event.conversationId);
    if (conv === undefined || conv.turns.some((turn) => turn.id === event.turnId)) return;
    conv.turns.push({
      id: String(event.turnId),
      key: chats.nextTurnKey(),
      text: String(event.text ?? ''),
      blocks: [],
      status: 'running',
      startedAt: Date.now(),
      from: { name: String(event.from ?? ''), seq: Number(event.seq) },
    });
  }

  return { ensureListener, receive, handle, applyHeld, addRoomTurn };
}

export type TurnStream = ReturnType<typeof useTurnStream>;
