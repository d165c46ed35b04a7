// One chat timeline from a conversation's turns and its room's messages, ordered by time.

export interface TimedTurn {
  startedAt: number;
  from?: { seq: number };
}

export interface TimedMessage {
  seq: number;
  at: number;
  kind: string;
  replyTo: number | null;
}

export type TimelineItem<T, M> = { kind: 'turn'; at: number; turn: T } | { kind: 'message'; at: number; message: M };

/**
 * Turns by `startedAt`, messages by `at`; a question that arrived as a room turn, and the answers to it, are left out
 * (the turn already shows both). Equal times keep turns before messages, each in their own order.
 */
export function mergeTimeline<T extends TimedTurn, M extends TimedMessage>(
  turns: readonly T[],
  messages: readonly M[],
): TimelineItem<T, M>[] {
  const asTurns = new Set(turns.flatMap((turn) => (turn.from === undefined ? [] : [turn.from.seq])));
  const shown = messages.filter(
    (message) =>
      !(message.kind === 'question' && asTurns.has(message.seq)) &&
      !(message.kind === 'answer' && message.replyTo !== null && asTurns.has(message.replyTo)),
  );
  const fromTurns = inTimeOrder(turns.map((turn) => ({ kind: 'turn' as const, at: turn.startedAt, turn })));
  const fromRoom = inTimeOrder(shown.map((message) => ({ kind: 'message' as const, at: message.at, message })));
  // Both sides come in time order already, as a rule: merged in one pass, not sorted again.
  const items: TimelineItem<T, M>[] = [];
  let t = 0;
  let m = 0;
  while (t < fromTurns.length || m < fromRoom.length) {
    const takeTurn = m >= fromRoom.length || (t < fromTurns.length && fromTurns[t]!.at <= fromRoom[m]!.at);
    items.push(takeTurn ? fromTurns[t++]! : fromRoom[m++]!);
  }
  return items;
}

// Array sort is stable: equal times keep their order.
function inTimeOrder<I extends { at: number }>(items: I[]): I[] {
  const sorted = items.every((item, index) => index === 0 || items[index - 1]!.at <= item.at);
  return sorted ? items : items.sort((a, b) => a.at - b.at);
}

const sameItem = <T, M>(a: TimelineItem<T, M>, b: TimelineItem<T, M>) =>
  a.kind === 'turn' ? b.kind === 'turn' && a.turn === b.turn : b.kind === 'message' && a.message === b.message;

/**
 * The timeline in runs of `size`; a run holding the same turns and messages as the run before it at its place is
 * that earlier run itself, so that a view given it sees nothing new.
 */
export function chunkTimeline<T, M>(
  items: readonly TimelineItem<T, M>[],
  before: readonly (readonly TimelineItem<T, M>[])[],
  size: number,
): (readonly TimelineItem<T, M>[])[] {
  const chunks: (readonly TimelineItem<T, M>[])[] = [];
  for (let start = 0; start < items.length; start += size) {
    const chunk = items.slice(start, start + size);
    const old = before[chunks.length];
    const same = old !== undefined && old.length === chunk.length && old.every((item, i) => sameItem(item, chunk[i]!));
    chunks.push(same ? old : chunk);
  }
  return chunks;
}
