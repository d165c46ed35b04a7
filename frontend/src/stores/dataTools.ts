// Requests to open the data-moving dialogs: grids and menus set one, the main window shows the matching dialog
// while it is set and clears it when the dialog closes. Each holds the last request made, or null.

import { defineStore } from 'pinia';
import { ref } from 'vue';
import type { CopySource, TableInfo } from '../bridge/types';

export const useDataToolsStore = defineStore('dataTools', () => {
  const copy = ref<{ sourceId: string; source: CopySource } | null>(null);
  const compare = ref<{ sourceId: string; table: TableInfo | null } | null>(null);
  const exportDb = ref<{ id: string } | null>(null);
  const roles = ref<{ id: string; table: TableInfo | null } | null>(null);
  const backup = ref<{ id: string; mode: string } | null>(null);
  const impact = ref<{ id: string; node: string; label: string } | null>(null);
  // Set by the window that shows these dialogs (the main one); a popped-out tab window does not, so its grids
  // offer no request that nothing would answer.
  const hosted = ref(false);

  return {
    copy,
    compare,
    exportDb,
    roles,
    backup,
    impact,
    hosted,
    openCopy: (sourceId: string, source: CopySource) => (copy.value = { sourceId, source }),
    openCompare: (sourceId: string, table: TableInfo | null) => (compare.value = { sourceId, table }),
    openExportDb: (id: string) => (exportDb.value = { id }),
    openRoles: (id: string, table: TableInfo | null = null) => (roles.value = { id, table }),
    openBackup: (id: string, mode: string) => (backup.value = { id, mode }),
    openImpact: (id: string, node: string, label: string) => (impact.value = { id, node, label }),
  };
});
