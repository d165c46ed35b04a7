import { describe, expect, it } from 'vitest';
import type { RoomMember, RoomMessage } from '../../stores/rooms';
import { memberTitle, messageLabel, onOwnSide } from './roomText';

const message = (fields: Partial<RoomMessage>): RoomMessage => ({
  seq: 7,
  from: 'm1',
  fromName: 'coder',
  kind: 'info',
  text: 'x',
  at: 1,
  replyTo: null,
  ...fields,
});

describe('messageLabel', () => {
  it.each([
    [{ from: 'you' }, 'You → room · #7'],
    [{ from: 'pelmar', kind: 'answer', replyTo: 4 }, 'Pelmar assistant → room (answer to #4) · #7'],
    [{ from: 'pelmar', replyTo: 3 }, 'Pelmar assistant → room (reply to #3) · #7'],
    [{ kind: 'question' }, 'coder asked · #7'],
    [{ kind: 'question', replyTo: 2 }, 'coder (reply to #2) · #7'],
    [{}, 'coder · #7'],
  ] as [Partial<RoomMessage>, string][])('%o reads %s', (fields, label) => {
    expect(messageLabel(message(fields))).toBe(label);
  });

  it('names and places an agent by its member id, whatever name it carries', () => {
    for (const fromName of ['You', 'Pelmar assistant', 'System']) {
      const posed = message({ fromName });
      expect(messageLabel(posed)).toBe(`${fromName} · #7`);
      expect(onOwnSide(posed)).toBe(false);
    }
    expect(onOwnSide(message({ from: 'you', fromName: 'coder' }))).toBe(true);
  });
});

describe('memberTitle', () => {
  const member = (left: boolean, active: boolean): RoomMember => ({
    id: 'm1',
    name: 'coder',
    kind: 'agent',
    joinedAt: 1,
    lastReadSeq: 0,
    left,
    active,
  });
  it.each([
    [true, true, 'coder left'],
    [false, true, 'coder is in the room'],
    [false, false, "coder hasn't joined since Pelmar started"],
  ])('left %s, active %s', (left, active, title) => {
    expect(memberTitle(member(left, active))).toBe(title);
  });
});
