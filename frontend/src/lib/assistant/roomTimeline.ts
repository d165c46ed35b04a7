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
  const items: TimelineItem<T, M>[] = [
    ...turns.map((turn) => ({ kind: 'turn' as const, at: turn.startedAt, turn })),
    ...shown.map((message) => ({ kind: 'message' as const, at: message.at, message })),
  ];
  // Array sort is stable: equal times keep the order above.
  return items.sort((a, b) => a.at - b.at);
}
