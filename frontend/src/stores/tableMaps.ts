// Which section of a connection's table-maps view opens next (the view takes it once), and how often each map has
// changed while this page is open: a map drawn again, restored or deleted in any window counts in every window (the
// "storymap:changed" event), so that each card and viewer showing it reads it again.
import { defineStore } from 'pinia';
import { reactive } from 'vue';
import { currentWindowLabel, emitTo, listen } from '../bridge/commands';

export type MapsSection = 'domains' | 'personal';

export const kMapChangedEvent = 'storymap:changed';

async function tellOthers(mapId: string): Promise<void> {
  await emitTo({ kind: 'Any' }, kMapChangedEvent, { mapId, from: currentWindowLabel() });
}

export const useTableMapsStore = defineStore('tableMaps', () => {
  const sectionFor = reactive<Record<string, MapsSection>>({});
  const changes = reactive<Record<string, number>>({});
  let listening: Promise<unknown> | null = null;

  function showSection(connId: string, section: MapsSection): void {
    sectionFor[connId] = section;
  }

  /** The section asked for this connection, cleared so that it opens only once. */
  function takeSection(connId: string): MapsSection | null {
    const section = sectionFor[connId] ?? null;
    delete sectionFor[connId];
    return section;
  }

  function count(mapId: string): void {
    changes[mapId] = (changes[mapId] ?? 0) + 1;
  }

  function follow(): void {
    listening ??= listen<{ mapId?: unknown; from?: unknown }>(kMapChangedEvent, (event) => {
      const { mapId, from } = event.payload ?? {};
      // this window counted its own change when it made it
      if (typeof mapId === 'string' && from !== currentWindowLabel()) count(mapId);
    }).catch(() => (listening = null));
  }

  /** How often the map changed while this page is open; reading it starts following the other windows. */
  function changesOf(mapId: string): number {
    follow();
    return changes[mapId] ?? 0;
  }

  /** Counts a change of the map here and tells every other window. */
  function changed(mapId: string): void {
    count(mapId);
    void tellOthers(mapId).catch(() => undefined);
  }

  return { sectionFor, showSection, takeSection, changesOf, changed };
});
