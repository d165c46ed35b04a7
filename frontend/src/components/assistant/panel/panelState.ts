// What the assistant panel's parts share with its frame: the connection's chat and whether it can send, the draft
// with its attachments, the chat's room, the composer to focus and the chat's scroll that follows an answer.
import { computed, inject, provide, ref, type InjectionKey } from 'vue';
import { acceptFiles, suggestionsFor, type FileCandidate } from '../../../lib/assistant/attachments';
import { blockedMessage, useAiStore, type AiTurn } from '../../../stores/ai';
import { useConnectionsStore } from '../../../stores/connections';
import { usePanelRoom } from '../panelRoom';
import type { Suggestion } from '../AiSuggestions.vue';
import { useChatFollow } from './chatFollow';

export const asSuggestion = (text: string): Suggestion => ({ label: text, prompt: text });

export interface PanelChat {
  readonly connectionId: string;
  readonly database: string | null;
  readonly engine: string;
  readonly openConnections: readonly string[];
}

export function createPanelState(props: PanelChat) {
  const ai = useAiStore();
  const connections = useConnectionsStore();
  const composer = ref<{ focus(): void } | null>(null);
  const fileError = ref('');
  let fileCounter = 0;

  const connectionId = computed(() => props.connectionId);
  const database = computed(() => props.database);
  const engine = computed(() => props.engine);
  const isRedis = computed(() => engine.value === 'redis');
  const conv = computed(() => ai.convs[props.connectionId] ?? null);
  const turns = computed<AiTurn[]>(() => conv.value?.turns ?? []);
  const busy = computed(() => ai.isBusy(props.connectionId));
  const blocked = computed(() => blockedMessage(connections.byId(props.connectionId)));
  const ready = computed(() => ai.ready());
  const dbChanged = computed(
    () => conv.value !== null && conv.value.turns.length > 0 && conv.value.database !== props.database,
  );
  const canSend = computed(() => ready.value && blocked.value === null && !busy.value && !dbChanged.value);
  const draft = computed({
    get: () => ai.drafts[props.connectionId] ?? '',
    set: (text: string) => ai.setDraft(props.connectionId, text),
  });
  const convId = computed(() => conv.value?.id ?? '');
  const { start: startRoom, ...room } = usePanelRoom(convId, turns);
  const pending = computed(() => ai.pendingFor(props.connectionId));
  const files = computed(() => ai.filesFor(props.connectionId));
  const pendingSuggestions = computed(() => suggestionsFor(pending.value));
  const added = computed(() => ai.addedFor(props.connectionId));
  const candidates = computed(() =>
    props.openConnections
      .filter((id) => id !== props.connectionId && !added.value.includes(id))
      .map((id) => connections.byId(id))
      .filter((config) => config !== null && config.engine !== 'redis'),
  );
  const follow = useChatFollow();

  function focus(): void {
    composer.value?.focus();
  }

  function sendText(text: string): void {
    fileError.value = '';
    void ai.send(props.connectionId, props.database, text);
    void follow.scrollToEnd();
  }

  async function postToRoom(text: string): Promise<void> {
    draft.value = '';
    void follow.scrollToEnd();
    if (!(await room.rooms.post(convId.value, text)) && draft.value === '') draft.value = text;
  }

  function submit(): void {
    const text = draft.value.trim();
    if (room.posting.value) {
      if (text !== '') void postToRoom(text);
      return;
    }
    if ((text === '' && files.value.length === 0) || !canSend.value) return;
    draft.value = '';
    sendText(text);
  }

  function retry(turn: AiTurn): void {
    if (!canSend.value) return;
    void ai.send(props.connectionId, props.database, turn.text, turn.attachments ?? []);
    void follow.scrollToEnd();
  }

  function newChat(): void {
    ai.newChat(props.connectionId, props.database);
    focus();
  }

  // Files come in while the chat can take them, and not while the composer posts to the room.
  const takesFiles = computed(() => canSend.value && !room.posting.value);

  async function attachFiles(list: readonly File[], pasted: boolean): Promise<void> {
    const chosen: FileCandidate[] = list.map((file) => ({
      name: file.name,
      size: file.size,
      bytes: async () => new Uint8Array(await file.arrayBuffer()),
    }));
    const result = await acceptFiles(files.value.length, chosen, {
      pasted,
      now: new Date(),
      nextId: () => `f${++fileCounter}`,
    });
    fileError.value = result.message;
    if (result.files.length > 0) ai.addFiles(props.connectionId, result.files);
  }

  return {
    ai,
    composer,
    fileError,
    connectionId,
    database,
    engine,
    isRedis,
    conv,
    turns,
    busy,
    blocked,
    ready,
    dbChanged,
    canSend,
    draft,
    convId,
    ...room,
    startRoom,
    pending,
    files,
    pendingSuggestions,
    added,
    candidates,
    ...follow,
    focus,
    sendText,
    submit,
    retry,
    newChat,
    takesFiles,
    attachFiles,
  };
}

export type PanelState = ReturnType<typeof createPanelState>;

const kPanelKey: InjectionKey<PanelState> = Symbol('assistant panel');

export function providePanel(state: PanelState): void {
  provide(kPanelKey, state);
}

export function usePanel(): PanelState {
  const state = inject(kPanelKey);
  if (state === undefined) throw new Error('usePanel outside the assistant panel');
  return state;
}
