// The agent rooms of this window's conversations: each conversation's room, the drafts the assistant proposed for
// it, the rooms switch and the last error of a room action. Nothing is kept in the page: rooms reload from the back end.

import { defineStore } from 'pinia';
import { markRaw, reactive, ref } from 'vue';
import { listen, roomsApi, type AiOptions } from '../bridge/commands';
import { messageOf } from './ai';

export type MemberKind = 'agent' | 'you' | 'pelmar' | 'system';
export type MessageKind = 'question' | 'answer' | 'info' | 'system';

export interface RoomMember {
  id: string;
  name: string;
  kind: MemberKind;
  joinedAt: number;
  lastReadSeq: number;
  left: boolean;
  active: boolean;
}

export interface RoomMessage {
  seq: number;
  from: string;
  fromName: string;
  kind: MessageKind;
  text: string;
  at: number;
  replyTo: number | null;
}

export interface Room {
  code: string;
  conversationId: string;
  connectionId: string;
  createdAt: number;
  lastActivityAt: number;
  closedAt: number | null;
  members: RoomMember[];
  messages: RoomMessage[];
  paused: string | null;
  queue: number[];
  answersThisHour: number;
}

export interface RoomsSettings {
  enabled: boolean;
}

const isOpen = (room: Room | null | undefined): room is Room => room != null && room.closedAt === null;

const sameMessage = (a: RoomMessage, b: RoomMessage) =>
  a.seq === b.seq && a.at === b.at && a.kind === b.kind && a.from === b.from && a.text === b.text;

/**
 * Every change sends the whole room: the messages it already had keep their objects, so that a room of thousands
 * redraws only what is new. A room is replaced, never changed in place, so it is kept out of deep reactivity.
 */
function settled(before: Room | null | undefined, room: Room): Room {
  if (before != null && before.code === room.code) {
    const kept = before.messages;
    room.messages = room.messages.map((message, index) => {
      const old = kept[index];
      return old !== undefined && sameMessage(old, message) ? old : message;
    });
  }
  return markRaw(room);
}

export const useRoomsStore = defineStore('rooms', () => {
  const byConversation = reactive<Record<string, Room | null>>({});
  const drafts = reactive<Record<string, string[]>>({});
  const settings = ref<RoomsSettings | null>(null);
  const errors = reactive<Record<string, string>>({});
  let listening: Promise<unknown> | null = null;

  const roomOf = (id: string): Room | null => byConversation[id] ?? null;
  const openRoom = (id: string): Room | null => (isOpen(byConversation[id]) ? byConversation[id] : null);

  function set(id: string, room: Room | null): void {
    byConversation[id] = room === null ? null : settled(byConversation[id], room);
  }

  function fail(id: string, error: unknown): void {
    errors[id] = messageOf(error);
  }

  async function load(id: string): Promise<void> {
    try {
      set(id, (await roomsApi.state(id)) as unknown as Room | null);
    } catch {
      // The last known room stays.
    }
  }

  async function loadSettings(): Promise<RoomsSettings | null> {
    try {
      settings.value = (await roomsApi.settings()) as unknown as RoomsSettings;
    } catch {
      settings.value = null;
    }
    return settings.value;
  }

  async function setEnabled(enabled: boolean): Promise<RoomsSettings> {
    settings.value = (await roomsApi.setSettings({ enabled })) as unknown as RoomsSettings;
    return settings.value;
  }

  const enable = () => setEnabled(true);

  async function create(id: string, connectionId: string, options: AiOptions): Promise<Room | null> {
    delete errors[id];
    try {
      const room = (await roomsApi.create(id, connectionId, options)) as unknown as Room;
      set(id, room);
      return room;
    } catch (error) {
      fail(id, error);
      return null;
    }
  }

  // Runs a command on the conversation's open room; a failure becomes the conversation's room error.
  async function onOpenRoom(id: string, run: (code: string) => Promise<unknown>): Promise<boolean> {
    const room = openRoom(id);
    if (room === null) return false;
    try {
      await run(room.code);
      delete errors[id];
      return true;
    } catch (error) {
      fail(id, error);
      return false;
    }
  }

  const close = (id: string) => onOpenRoom(id, (code) => roomsApi.close(code));
  const resume = (id: string) => onOpenRoom(id, (code) => roomsApi.resume(code));

  function post(id: string, text: string): Promise<boolean> {
    if (text.trim() === '') return Promise.resolve(false);
    return onOpenRoom(id, (code) => roomsApi.post(code, text));
  }

  async function sendDraft(id: string, index: number): Promise<boolean> {
    const text = drafts[id]?.[index];
    if (text === undefined || text.trim() === '') return false;
    const sent = await onOpenRoom(id, (code) => roomsApi.sendDraft(code, text));
    // The list may have changed while the send was out: remove the draft that was sent, not the index.
    if (sent) removeDraft(id, drafts[id]?.indexOf(text) ?? -1);
    return sent;
  }

  function removeDraft(id: string, index: number): void {
    const list = drafts[id];
    if (list === undefined || index < 0 || index >= list.length) return;
    list.splice(index, 1);
  }

  const discardDraft = removeDraft;

  function editDraft(id: string, index: number, text: string): void {
    const list = drafts[id];
    if (list !== undefined && index >= 0 && index < list.length) list[index] = text;
  }

  function addDraft(id: string, text: string): void {
    (drafts[id] ??= []).push(text);
  }

  function ensureListener(): Promise<unknown> {
    listening ??= Promise.all([
      listen<{ conversationId: string; room: Room | null }>('room:changed', (event) =>
        set(event.payload.conversationId, event.payload.room),
      ),
      listen<{ conversationId: string; text: string }>('room:draft', (event) =>
        addDraft(event.payload.conversationId, String(event.payload.text ?? '')),
      ),
    ]);
    return listening;
  }

  return {
    byConversation,
    drafts,
    settings,
    errors,
    roomOf,
    openRoom,
    set,
    load,
    loadSettings,
    enable,
    setEnabled,
    create,
    close,
    post,
    sendDraft,
    discardDraft,
    editDraft,
    resume,
    ensureListener,
  };
});
