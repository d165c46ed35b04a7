// The table grids' changeset models by "<connection id>|<table tab key>", so
// that the editor area can count a table tab's pending changes.

import { defineStore } from 'pinia';
import { shallowReactive } from 'vue';
import type { ChangesetModel } from '../lib/changeset';

export function changesetKey(connectionId: string, tableKey: string): string {
  return `${connectionId}|${tableKey}`;
}

export const useChangesetStore = defineStore('changeset', () => {
  const models = shallowReactive(new Map<string, ChangesetModel>());

  function attach(key: string, model: ChangesetModel): void {
    models.set(key, model);
  }

  /** Removes the entry only while it still holds this model: a newer grid of the same table keeps its own. */
  function detach(key: string, model: ChangesetModel): void {
    if (models.get(key) === model) models.delete(key);
  }

  function pendingFor(key: string): number {
    return models.get(key)?.count ?? 0;
  }

  return { attach, detach, pendingFor };
});
