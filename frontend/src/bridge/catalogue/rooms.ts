// Rooms: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { AiOptions, LooseRecord, RoomSettings } from '../types';
import { row } from './rows';

export interface RoomsApi {
  create(conversationId: string, connectionId: string, options: AiOptions): Promise<LooseRecord>;
  close(code: string): Promise<void>;
  post(code: string, text: string): Promise<void>;
  sendDraft(code: string, text: string): Promise<void>;
  resume(code: string): Promise<void>;
  state(conversationId: string): Promise<LooseRecord | null>;
  settings(): Promise<RoomSettings>;
  setSettings(settings: RoomSettings): Promise<RoomSettings>;
}

export const roomsRows = {
  create: row('rooms_create', ['conversationId', 'connectionId', 'options']),
  close: row('rooms_close', ['code']),
  post: row('rooms_post', ['code', 'text']),
  sendDraft: row('rooms_send_draft', ['code', 'text']),
  resume: row('rooms_continue', ['code']),
  state: row('rooms_state', ['conversationId']),
  settings: row('rooms_settings', []),
  setSettings: row('rooms_set_settings', ['settings']),
} satisfies RowsFor<RoomsApi>;
