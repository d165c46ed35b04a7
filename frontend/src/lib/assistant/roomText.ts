// What the room views say about a message or a member. A sender is told apart by its `from`, never by its name:
// an agent may call itself anything the back end lets through.

import type { RoomMember, RoomMessage } from '../../stores/rooms';

/** Whether the message stands on the user's side: the user's own and the assistant's. */
export const onOwnSide = (message: Pick<RoomMessage, 'from'>) => message.from === 'you' || message.from === 'pelmar';

export function messageLabel(message: RoomMessage): string {
  const who = message.from === 'you' ? 'You' : message.from === 'pelmar' ? 'Pelmar assistant' : message.fromName;
  const direction = onOwnSide(message) ? ' → room' : '';
  let relation = '';
  if (message.replyTo !== null)
    relation = message.kind === 'answer' ? ` (answer to #${message.replyTo})` : ` (reply to #${message.replyTo})`;
  else if (message.kind === 'question') relation = ' asked';
  return `${who}${direction}${relation} · #${message.seq}`;
}

export const isPresent = (member: RoomMember) => member.active && !member.left;

export function memberTitle(member: RoomMember): string {
  if (member.left) return `${member.name} left`;
  return member.active ? `${member.name} is in the room` : `${member.name} hasn't joined since Pelmar started`;
}

export function pausedLine(paused: string, waiting: number): string {
  return waiting > 0 ? `${paused} — ${waiting} waiting` : paused;
}
