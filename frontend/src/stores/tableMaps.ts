// Which section of a connection's table-maps view opens next; the view takes it once.
import { defineStore } from 'pinia';
import { reactive } from 'vue';

export type MapsSection = 'domains' | 'personal';

export const useTableMapsStore = defineStore('tableMaps', () => {
  const sectionFor = reactive<Record<string, MapsSection>>({});

  function showSection(connId: string, section: MapsSection): void {
    sectionFor[connId] = section;
  }

  /** The section asked for this connection, cleared so that it opens only once. */
  function takeSection(connId: string): MapsSection | null {
    const section = sectionFor[connId] ?? null;
    delete sectionFor[connId];
    return section;
  }

  return { sectionFor, showSection, takeSection };
});
