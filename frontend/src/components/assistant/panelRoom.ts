// The panel's view of its chat's room: the room, "To room", the timeline merged with the room and the drafts.

import { computed, ref, watch, type Ref } from 'vue';
import { chunkTimeline, mergeTimeline, type TimelineItem } from '../../lib/assistant/roomTimeline';
import type { AiTurn } from '../../stores/ai';
import { useRoomsStore, type RoomMessage } from '../../stores/rooms';

// Runs of 50: a new message in a big room redraws one run, not the whole chat.
const kRunLength = 50;

export function usePanelRoom(convId: Ref<string>, turns: Ref<AiTurn[]>) {
  const rooms = useRoomsStore();
  const room = computed(() => rooms.roomOf(convId.value));
  const openRoom = computed(() => rooms.openRoom(convId.value));
  const toRoom = ref(false);
  const posting = computed(() => toRoom.value && openRoom.value !== null);
  let runs: (readonly TimelineItem<AiTurn, RoomMessage>[])[] = [];
  const timeline = computed(
    () => (runs = chunkTimeline(mergeTimeline(turns.value, room.value?.messages ?? []), runs, kRunLength)),
  );
  const lastKey = computed(() => turns.value.at(-1)?.key ?? null);
  const roomDrafts = computed(() => rooms.drafts[convId.value] ?? []);

  watch(convId, (id) => {
    if (id !== '') void rooms.load(id);
  });
  watch(openRoom, (open) => {
    if (open === null) toRoom.value = false;
  });

  function start(): void {
    void rooms.ensureListener();
    if (convId.value !== '') void rooms.load(convId.value);
  }

  return { rooms, room, openRoom, toRoom, posting, timeline, lastKey, roomDrafts, start };
}
