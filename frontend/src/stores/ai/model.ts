// The assistant's chat records and the pure rules over them: what a turn and a block hold, how a chat is titled and
// saved, and the sentences the store says about them.

import type { ConnectionConfig } from '../../bridge/commands';
import type { AttachmentRecord } from '../../lib/assistant/attachments';
import { profileOf } from '../../lib/assistantProfile';

export type TurnStatus = 'sending' | 'running' | 'done' | 'error' | 'refused' | 'cancelled';
const kFinal: readonly TurnStatus[] = ['done', 'error', 'refused', 'cancelled'];
export const isFinal = (status: TurnStatus) => kFinal.includes(status);

export type Payload = Record<string, unknown>;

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

export type ToolBlock = Extract<AiBlock, { kind: 'tool' }>;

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
export interface ChatListing {
  chats: ChatSummary[];
  keptAside: string[];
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

export function keptAsideNotice(paths: string[]): string | null {
  if (paths.length === 0) return null;
  if (paths.length === 1) return `A saved chat couldn't be read; its bytes were kept in ${paths[0]}`;
  return `${paths.length} saved chats couldn't be read; their bytes were kept in ${paths.join(', ')}`;
}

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

export function endTurn(turn: AiTurn, now: number): void {
  turn.endedAt = now;
  delete turn.statusText;
  for (const block of turn.blocks) {
    if (block.kind === 'thinking') block.done = true;
    if (block.kind === 'tool' && block.status === 'running') block.status = turn.status === 'done' ? 'done' : 'error';
  }
}
