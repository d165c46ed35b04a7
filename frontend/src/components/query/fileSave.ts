// Saving a query tab: to its file, as a named query of the library, or as a .sql file anywhere; a file changed on
// disk is never overwritten without the user's "Overwrite".

import { ref } from 'vue';
import { api, errorText, isConflict } from '../../bridge/commands';
import { safeFileName } from '../../lib/fileNames';
import type { QueryTab } from '../../lib/queryTab';
import type { LibraryEntry } from '../../stores/library';
import { useConnectionsStore } from '../../stores/connections';
import { useQueriesStore } from '../../stores/queries';
import { libraryFile, useSavedQueriesStore } from '../../stores/savedQueries';
import { useToastStore } from '../../stores/toast';

export interface SaveQuestion {
  kind: 'name' | 'overwriteSaved' | 'conflict';
  name: string;
}

export function useFileSave(tab: () => QueryTab) {
  const queries = useQueriesStore();
  const saved = useSavedQueriesStore();
  const connections = useConnectionsStore();
  const toast = useToastStore();
  const question = ref<SaveQuestion | null>(null);

  async function saveBound(force: boolean): Promise<void> {
    const current = tab();
    try {
      await queries.saveToFile(current, force);
      toast.success(`Saved “${current.title}”`);
    } catch (error) {
      if (!force && isConflict(error)) question.value = { kind: 'conflict', name: current.title };
      else toast.error(`Couldn't save “${current.title}”: ${errorText(error)}`);
    }
  }

  function save(): void {
    const current = tab();
    if (current.filePath) {
      void saveBound(false);
      return;
    }
    if (current.sql.trim() === '') return;
    question.value = { kind: 'name', name: current.title };
  }

  async function saveNamed(name: string, overwrite: boolean): Promise<void> {
    const current = tab();
    const existing = saved.byName(name);
    if (!overwrite && existing && existing.sql.trim() !== current.sql.trim()) {
      question.value = { kind: 'overwriteSaved', name };
      return;
    }
    question.value = null;
    try {
      const connection = connections.byId(current.connectionId)?.name;
      const file = await saved.save(name, current.sql, existing || !connection ? null : { connection });
      queries.bindFile(current, file);
      await queries.saveChartWithNewFile(current);
      toast.success(`Saved “${current.title}” to the query library`);
    } catch (error) {
      toast.error(`Couldn't save “${name}”: ${errorText(error)}`);
    }
  }

  async function saveAs(): Promise<void> {
    const current = tab();
    try {
      const path = await api.librarySaveDialog(`${safeFileName(current.title, 'query')}.sql`);
      if (!path) return;
      const entry = (await api.libraryWrite(path, current.sql, null)) as unknown as LibraryEntry;
      queries.bindFile(current, libraryFile(entry, current.sql));
      await queries.saveChartWithNewFile(current);
      toast.success(`Saved “${current.title}”`);
    } catch (error) {
      toast.error(`Couldn't save: ${errorText(error)}`);
    }
  }

  /** The answer to the open question: the name typed, or true / false for a confirmation. */
  function answer(reply: string | boolean): void {
    const asked = question.value;
    if (!asked) return;
    if (asked.kind === 'name') {
      if (typeof reply === 'string') void saveNamed(reply, false);
      else question.value = null;
    } else if (asked.kind === 'overwriteSaved') {
      if (reply === true) void saveNamed(asked.name, true);
      else question.value = { kind: 'name', name: asked.name };
    } else {
      question.value = null;
      if (reply === true) void saveBound(true);
      else tab().diskChanged = true;
    }
  }

  async function reload(): Promise<void> {
    const current = tab();
    try {
      await queries.reloadFromDisk(current);
    } catch (error) {
      toast.error(`Couldn't reload “${current.title}”: ${errorText(error)}`);
    }
  }

  function keepMine(): void {
    tab().diskChanged = false;
  }

  return { question, save, saveAs, answer, reload, keepMine };
}
