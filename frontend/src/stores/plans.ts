// Plans kept for comparison while the window lives, newest first.

import { defineStore } from 'pinia';
import { ref } from 'vue';
import type { PlanModel } from '../lib/plan/planModel';

export interface PinnedPlan {
  id: string;
  connId: string;
  sql: string;
  model: PlanModel;
  at: number;
  label: string;
}

export const kPinnedPlans = 10;

export const usePlansStore = defineStore('plans', () => {
  const pinned = ref<PinnedPlan[]>([]);

  function pin(connId: string, sql: string, model: PlanModel): PinnedPlan {
    const at = Date.now();
    const kind = model.analyzed ? 'Measured' : 'Estimated';
    const entry: PinnedPlan = {
      id: crypto.randomUUID(),
      connId,
      sql,
      model,
      at,
      label: `${kind} · ${new Date(at).toLocaleTimeString()}`,
    };
    pinned.value = [entry, ...pinned.value].slice(0, kPinnedPlans);
    return entry;
  }

  function remove(id: string): void {
    pinned.value = pinned.value.filter((entry) => entry.id !== id);
  }

  function forConn(connId: string): PinnedPlan[] {
    return pinned.value.filter((entry) => entry.connId === connId);
  }

  return { pinned, pin, remove, forConn };
});
