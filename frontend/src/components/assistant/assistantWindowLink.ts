// The main window's side of the assistant window: detaching hands the chats over,
// docking takes them back, and while detached other views' asks are sent across.

import { computed, onBeforeUnmount, onMounted, watch, type ComputedRef } from 'vue';
import {
  emitToWindow,
  listenHere,
  openAssistantWindow,
  type ConnectionConfig,
  type UnlistenFn,
} from '../../bridge/commands';
import type { AttachmentRecord } from '../../lib/assistant/attachments';
import { readStored, writeStored } from '../../lib/storage';
import { kAiDetachedKey, messageOf, useAiStore, type HandedState } from '../../stores/ai';
import { useAssistantBridgeStore, type EditorOp, type EditorsSnapshot } from '../../stores/assistantBridge';
import { useToastStore } from '../../stores/toast';

// The connection an assistant panel works on, docked or in its own window.
export interface AssistantTarget {
  connectionId: string;
  name: string;
  engine: string;
  database: string | null;
  isProduction: boolean;
  aiOff: boolean;
}

// `database` is the one the connection is open on, when it is not the profile's own.
export function assistantTargetOf(config: ConnectionConfig, database: string | null | undefined): AssistantTarget {
  return {
    connectionId: config.id,
    name: config.name,
    engine: String(config.engine),
    database: database ?? config.database ?? null,
    isProduction: config.isProduction,
    aiOff: config.mcpAccess === 'off',
  };
}

export interface AssistantContext {
  target: AssistantTarget | null;
  openConnections: string[];
  editors: EditorsSnapshot;
  canOpenSql: boolean;
}

export function useAssistantWindowLink(
  windowLabel: string,
  context: ComputedRef<AssistantContext>,
  actions: {
    openSql: (sql: string, title: string, spec?: unknown) => void;
    settings: (section?: string) => void;
    copyTo: (connectionId: string, sql: string) => void;
  },
) {
  const ai = useAiStore();
  const toast = useToastStore();
  const bridge = useAssistantBridgeStore();
  const assistantLabel = `assistant-${windowLabel}`;
  const send = (event: string, body: unknown) => emitToWindow(assistantLabel, event, body);
  let handedOver = false;

  async function detach(): Promise<void> {
    if (ai.anyBusy()) {
      toast.push('info', 'Wait for the answer to finish (or stop it), then move the assistant.');
      return;
    }
    ai.setOpen(true);
    ai.setDetached(true);
    try {
      await openAssistantWindow();
    } catch (error) {
      ai.setDetached(false);
      toast.push('error', `The assistant window couldn't open: ${messageOf(error)}`);
    }
  }

  async function onReady(): Promise<void> {
    ai.setDetached(true);
    ai.setOpen(true);
    try {
      await send('aiw:init', { state: ai.exportState(), context: JSON.parse(JSON.stringify(context.value)) });
      ai.handOver();
      handedOver = true;
    } catch (error) {
      toast.push('error', `The assistant window couldn't take the chat: ${messageOf(error)}`);
    }
  }

  function onDock(message: { state?: HandedState } | null): void {
    if (message?.state) ai.importState(message.state);
    handedOver = false;
    ai.setDetached(false);
    ai.setOpen(true);
  }

  // What other views hand to the assistant while it lives in its own window goes there.
  const waiting = computed(() => JSON.stringify([ai.pending, ai.queued]));
  watch(waiting, () => {
    if (!ai.detached || !handedOver) return;
    const ids = new Set([...Object.keys(ai.pending), ...Object.keys(ai.queued)]);
    for (const connectionId of ids) {
      const attachments: AttachmentRecord[] = ai.pendingFor(connectionId);
      const prompt = ai.takeQueued(connectionId);
      ai.clearPending(connectionId);
      void send('aiw:ask', { connectionId, attachments, prompt }).catch(() => undefined);
    }
    void openAssistantWindow().catch(() => undefined);
  });
  watch(
    () => JSON.stringify(context.value),
    () => {
      if (ai.detached && handedOver) void send('aiw:context', { context: context.value }).catch(() => undefined);
    },
  );
  if (windowLabel === 'main')
    watch(
      () => ai.detached,
      (value) => writeStored(kAiDetachedKey, value ? '1' : '0'),
    );

  const unlisteners: UnlistenFn[] = [];
  onMounted(async () => {
    unlisteners.push(
      await listenHere('aiw:ready', () => void onReady()),
      await listenHere<{ state?: HandedState }>('aiw:dock', onDock),
      await listenHere<{ sql?: string; title?: string; spec?: unknown }>('aiw:open-sql', (message) =>
        actions.openSql(
          String(message?.sql ?? ''),
          message?.title || (message?.spec ? 'Chart' : 'Assistant'),
          message?.spec ?? undefined,
        ),
      ),
      await listenHere<{ section?: string }>('aiw:settings', (message) => actions.settings(message?.section)),
      await listenHere<{ connectionId?: string; sql?: string }>('aiw:copy-to', (message) => {
        if (message?.connectionId && message.sql) actions.copyTo(message.connectionId, message.sql);
      }),
      await listenHere<{ connectionId?: string; tabId?: string; op?: EditorOp; text?: string }>(
        'aiw:editor',
        (message) => {
          const op = message?.op === 'replace' ? 'replace' : 'insert';
          const error = bridge.applyEditorOp(
            String(message?.connectionId ?? ''),
            String(message?.tabId ?? ''),
            op,
            String(message?.text ?? ''),
          );
          if (error !== null) toast.push('error', error);
        },
      ),
    );
    if (windowLabel === 'main' && readStored(kAiDetachedKey) === '1') void detach();
  });
  onBeforeUnmount(() => unlisteners.forEach((unlisten) => unlisten()));

  return { detach };
}
