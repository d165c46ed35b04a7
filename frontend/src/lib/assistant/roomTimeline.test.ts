import { describe, expect, it } from 'vitest';
import { chunkTimeline, mergeTimeline } from './roomTimeline';

const msg = (seq: number, at: number, kind = 'info', replyTo: number | null = null) => ({ seq, at, kind, replyTo });

describe('mergeTimeline', () => {
  it('orders turns by startedAt and messages by at', () => {
    const turns = [
      { id: 'a', startedAt: 10 },
      { id: 'b', startedAt: 40 },
    ];
    const items = mergeTimeline(turns, [msg(1, 5), msg(2, 20), msg(3, 40), msg(4, 50)]);
    expect(items.map((item) => (item.kind === 'turn' ? item.turn.id : item.message.seq))).toEqual([
      1,
      'a',
      2,
      'b',
      3,
      4,
    ]);
  });

  it('leaves out questions asked as room turns and the answers to them, not other answers or replies', () => {
    const turns = [{ startedAt: 10, from: { seq: 2 } }];
    const messages = [
      msg(1, 1, 'question'),
      msg(2, 9, 'question'),
      msg(3, 12, 'answer', 2),
      msg(4, 13, 'answer', 1),
      msg(5, 14, 'info', 2),
      msg(6, 15, 'system'),
    ];
    const seqs = mergeTimeline(turns, messages).flatMap((item) => (item.kind === 'message' ? [item.message.seq] : []));
    expect(seqs).toEqual([1, 4, 5, 6]);
  });

  it('shows every message of a chat without turns', () => {
    expect(mergeTimeline([], [msg(2, 3), msg(1, 3)]).map((item) => item.at)).toEqual([3, 3]);
  });
});

describe('chunkTimeline', () => {
  it('hands back the earlier run wherever it holds the same turns and messages', () => {
    const messages = Array.from({ length: 7 }, (_, index) => msg(index + 1, index));
    const first = chunkTimeline(mergeTimeline([], messages), [], 3);
    expect(first.map((chunk) => chunk.length)).toEqual([3, 3, 1]);
    const grown = chunkTimeline(mergeTimeline([], [...messages, msg(8, 8)]), first, 3);
    expect(grown[0]).toBe(first[0]);
    expect(grown[1]).toBe(first[1]);
    expect(grown[2]).not.toBe(first[2]);
    expect(grown[2]!.map((item) => item.at)).toEqual([6, 8]);
  });
});

describe('mergeTimeline with sides out of order', () => {
  it('still orders by time, keeping equal times in their own order', () => {
    const turns = [
      { id: 'late', startedAt: 30 },
      { id: 'early', startedAt: 10 },
    ];
    const items = mergeTimeline(turns, [msg(2, 20), msg(1, 5), msg(3, 20)]);
    expect(items.map((item) => (item.kind === 'turn' ? item.turn.id : item.message.seq))).toEqual([
      1,
      'early',
      2,
      3,
      'late',
    ]);
  });
});
