// Assistant: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { AiOptions, AttachedFile, Attachment, LooseRecord, StoredConversation } from '../types';
import { row } from './rows';

export interface AssistantApi {
  aiCancel(conversationId: string): Promise<void>;
  aiChartAck(chartId: string, error?: string | null): Promise<void>;
  aiDeleteConversation(connectionId: string, conversationId: string): Promise<void>;
  aiListConversations(connectionId: string): Promise<LooseRecord>;
  aiLoadConversation(connectionId: string, conversationId: string): Promise<StoredConversation | null>;
  aiRenameConversation(connectionId: string, conversationId: string, title: string): Promise<LooseRecord>;
  aiReread(connectionId: string, sql: string, limit?: number | null): Promise<LooseRecord>;
  aiReset(conversationId: string): Promise<void>;
  aiSaveConversation(conversation: StoredConversation): Promise<LooseRecord>;
  aiSend(
    conversationId: string,
    connectionId: string,
    database: string | null,
    text: string,
    options: AiOptions,
    attachments?: Attachment[] | null,
    extraConnections?: string[],
    files?: AttachedFile[],
  ): Promise<string>;
  aiCliStatus(cliPath?: string | null): Promise<LooseRecord>;
  mcpSetupInfo(): Promise<LooseRecord>;
}

export const assistantRows = {
  aiCancel: row('ai_cancel', ['conversationId']),
  aiChartAck: row('ai_chart_ack', ['chartId', 'error']),
  aiDeleteConversation: row('ai_delete_conversation', ['connectionId', 'conversationId']),
  aiListConversations: row('ai_list_conversations', ['connectionId']),
  aiLoadConversation: row('ai_load_conversation', ['connectionId', 'conversationId']),
  aiRenameConversation: row('ai_rename_conversation', ['connectionId', 'conversationId', 'title']),
  aiReread: row('ai_reread', ['connectionId', 'sql', 'limit']),
  aiReset: row('ai_reset', ['conversationId']),
  aiSaveConversation: row('ai_save_conversation', ['conversation']),
  aiSend: row('ai_send', [
    'conversationId',
    'connectionId',
    'database',
    'text',
    'options',
    'attachments',
    'extraConnections?',
    'files?',
  ]),
  aiCliStatus: row('ai_cli_status', ['cliPath']),
  mcpSetupInfo: row('mcp_setup_info', []),
} satisfies RowsFor<AssistantApi>;
