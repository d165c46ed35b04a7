// Where the chats show: the panel in this window, or the assistant's own window, which they are handed to whole.

import { ref, watch } from 'vue';
import { readStored, writeStored } from '../../lib/storage';
import type { useComposer } from './composer';
import type { Conversations } from './conversations';
import type { HandedState } from './model';
import type { SavedChats } from './saved';
import type { TurnStream } from './stream';

export const kAiPanelKey = 'trelvane.aiPanel';
export const kAiDetachedKey = 'trelvane.aiDetached';

interface HandOverNeeds {
  chats: Conversations;
  composer: ReturnType<typeof useComposer>;
  saved: SavedChats;
  stream: TurnStream;
}

export function useHandOver({ chats, composer, saved, stream }: HandOverNeeds) {
  const open = ref(readStored(kAiPanelKey) === '1');
  const detached = ref(false);
  const { convs } = chats;
  const { pending, queued, drafts } = composer;

  watch(open, (value) => writeStored(kAiPanelKey, value ? '1' : '0'));

  function setOpen(value: boolean): void {
    open.value = value;
  }

  function setDetached(value: boolean): void {
    detached.value = value;
  }

  function exportState(): HandedState {
    stream.applyHeld();
    return JSON.parse(JSON.stringify({ convs, pending, queued, drafts })) as HandedState;
  }

  function handOver(): void {
    for (const map of [convs, pending, queued, drafts] as Record<string, unknown>[])
      for (const key of Object.keys(map)) delete map[key];
  }

  function importState(state: HandedState): void {
    for (const [connId, conv] of Object.entries(state.convs ?? {})) {
      for (const turn of conv.turns) chats.seenTurnKey(turn.key);
      convs[connId] = conv;
      saved.markRestored(connId);
    }
    Object.assign(pending, state.pending ?? {});
    Object.assign(queued, state.queued ?? {});
    for (const [connId, text] of Object.entries(state.drafts ?? {})) if (text !== '') drafts[connId] = text;
  }

  return { open, detached, setOpen, setDetached, exportState, handOver, importState };
}
