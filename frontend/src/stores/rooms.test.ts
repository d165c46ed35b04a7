import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  create: vi.fn(),
  close: vi.fn(),
  post: vi.fn(),
  sendDraft: vi.fn(),
  resume: vi.fn(),
  state: vi.fn(),
  settings: vi.fn(),
  setSettings: vi.fn(),
}));
const heard = vi.hoisted(() => ({ handlers: {} as Record<string, (event: { payload: unknown }) => void> }));

vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return {
    errorText: actual.errorText,
    roomsApi: bridge,
    api: {},
    listen: vi.fn(async (name: string, handler: (event: { payload: unknown }) => void) => {
      heard.handlers[name] = handler;
      return () => {};
    }),
  };
});

import { useRoomsStore, type Room } from './rooms';

const room = (fields: Partial<Room> = {}): Room => ({
  code: 'PLM-ABC-DEF',
  conversationId: 'c1',
  connectionId: 'k1',
  createdAt: 1,
  lastActivityAt: 1,
  closedAt: null,
  members: [],
  messages: [],
  paused: null,
  queue: [],
  answersThisHour: 0,
  ...fields,
});

const emit = (name: string, payload: unknown) => heard.handlers[name]!({ payload });

beforeEach(() => {
  setActivePinia(createPinia());
  vi.clearAllMocks();
  heard.handlers = {};
});

describe('rooms store', () => {
  it('applies room and draft events in their order, per conversation', async () => {
    const rooms = useRoomsStore();
    await rooms.ensureListener();
    await rooms.ensureListener();
    expect(Object.keys(heard.handlers).sort()).toEqual(['room:changed', 'room:draft']);
    emit('room:changed', { conversationId: 'c1', room: room() });
    emit('room:draft', { conversationId: 'c1', text: 'first' });
    emit('room:draft', { conversationId: 'c2', text: 'other' });
    emit('room:draft', { conversationId: 'c1', text: 'second' });
    emit('room:changed', { conversationId: 'c1', room: room({ closedAt: 5 }) });
    expect(rooms.drafts).toEqual({ c1: ['first', 'second'], c2: ['other'] });
    expect(rooms.roomOf('c1')?.closedAt).toBe(5);
    expect(rooms.openRoom('c1')).toBeNull();
  });

  it('keeps the last known room when rooms_state fails', async () => {
    const rooms = useRoomsStore();
    bridge.state.mockResolvedValueOnce(room());
    await rooms.load('c1');
    bridge.state.mockRejectedValueOnce(new Error('gone'));
    await rooms.load('c1');
    expect(rooms.openRoom('c1')?.code).toBe('PLM-ABC-DEF');
    expect(rooms.errors).toEqual({});
  });

  it('stores each failure as its own conversation error and clears it on the next success', async () => {
    const rooms = useRoomsStore();
    rooms.set('c1', room());
    rooms.set('c2', room({ code: 'PLM-XYZ-XYZ', conversationId: 'c2' }));
    bridge.post.mockRejectedValueOnce({ message: 'This room is closed.' });
    expect(await rooms.post('c1', 'hello')).toBe(false);
    bridge.resume.mockRejectedValueOnce(new Error('Nothing is paused.'));
    await rooms.resume('c2');
    expect(rooms.errors).toEqual({ c1: 'This room is closed.', c2: 'Nothing is paused.' });
    bridge.post.mockResolvedValueOnce(undefined);
    expect(await rooms.post('c1', 'again')).toBe(true);
    expect(bridge.post).toHaveBeenLastCalledWith('PLM-ABC-DEF', 'again');
    expect(rooms.errors).toEqual({ c2: 'Nothing is paused.' });
  });

  it('sends nothing without an open room or with a blank text', async () => {
    const rooms = useRoomsStore();
    expect(await rooms.post('c1', 'hello')).toBe(false);
    rooms.set('c1', room({ closedAt: 3 }));
    expect(await rooms.post('c1', 'hello')).toBe(false);
    await rooms.close('c1');
    rooms.set('c1', room());
    expect(await rooms.post('c1', ' \n ')).toBe(false);
    expect(bridge.post).not.toHaveBeenCalled();
    expect(bridge.close).not.toHaveBeenCalled();
  });

  it('sends an edited draft, keeps a failed one and never sends a blank one', async () => {
    const rooms = useRoomsStore();
    await rooms.ensureListener();
    rooms.set('c1', room());
    emit('room:draft', { conversationId: 'c1', text: 'draft one' });
    emit('room:draft', { conversationId: 'c1', text: 'draft two' });
    rooms.editDraft('c1', 0, '   ');
    expect(await rooms.sendDraft('c1', 0)).toBe(false);
    rooms.editDraft('c1', 0, 'edited one');
    bridge.sendDraft.mockRejectedValueOnce(new Error('The room was closed.'));
    expect(await rooms.sendDraft('c1', 0)).toBe(false);
    expect(rooms.drafts.c1).toEqual(['edited one', 'draft two']);
    expect(rooms.errors.c1).toBe('The room was closed.');
    bridge.sendDraft.mockResolvedValueOnce(undefined);
    expect(await rooms.sendDraft('c1', 0)).toBe(true);
    expect(bridge.sendDraft).toHaveBeenLastCalledWith('PLM-ABC-DEF', 'edited one');
    expect(rooms.drafts.c1).toEqual(['draft two']);
    expect(rooms.errors.c1).toBeUndefined();
    rooms.discardDraft('c1', 0);
    expect(rooms.drafts.c1).toEqual([]);
  });

  it('creates a room or stores why it could not', async () => {
    const rooms = useRoomsStore();
    bridge.create.mockRejectedValueOnce(new Error('Agent rooms are off for this connection.'));
    expect(await rooms.create('c1', 'k1', { model: 'opus' })).toBeNull();
    expect(rooms.errors.c1).toBe('Agent rooms are off for this connection.');
    bridge.create.mockResolvedValueOnce(room());
    expect((await rooms.create('c1', 'k1', { model: 'opus' }))?.code).toBe('PLM-ABC-DEF');
    expect(bridge.create).toHaveBeenLastCalledWith('c1', 'k1', { model: 'opus' });
    expect(rooms.errors.c1).toBeUndefined();
  });

  it('reads the switch as null when it cannot be read, and throws a failed enable to the caller', async () => {
    const rooms = useRoomsStore();
    bridge.settings.mockRejectedValueOnce(new Error('no'));
    expect(await rooms.loadSettings()).toBeNull();
    bridge.setSettings.mockRejectedValueOnce(new Error('The settings file could not be written.'));
    await expect(rooms.enable()).rejects.toThrow('could not be written');
    bridge.setSettings.mockResolvedValueOnce({ enabled: true });
    await rooms.enable();
    expect(bridge.setSettings).toHaveBeenLastCalledWith({ enabled: true });
    expect(rooms.settings).toEqual({ enabled: true });
  });
});

describe('a room sent again', () => {
  it('keeps the objects of the messages it already had, and takes changed ones', async () => {
    const rooms = useRoomsStore();
    const message = (seq: number, text = `m${seq}`) => ({
      seq,
      from: 'm1',
      fromName: 'coder',
      kind: 'info' as const,
      text,
      at: seq,
      replyTo: null,
    });
    rooms.set('c1', room({ messages: [message(1), message(2)] }));
    const [first, second] = rooms.roomOf('c1')!.messages;
    rooms.set('c1', room({ messages: [message(1), message(2, 'edited'), message(3)] }));
    const after = rooms.roomOf('c1')!.messages;
    expect(after[0]).toBe(first);
    expect(after[1]).not.toBe(second);
    expect(after.map((m) => m.text)).toEqual(['m1', 'edited', 'm3']);
    rooms.set('c1', room({ code: 'PLM-NEW-ONE', messages: [message(1)] }));
    expect(rooms.roomOf('c1')!.messages[0]).not.toBe(first);
  });
});
