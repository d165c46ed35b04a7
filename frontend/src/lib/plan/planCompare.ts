// What changed between two plans of (usually) the same statement.

import type { PlanModel, PlanNode } from './planModel';

export interface PlanDifference {
  differentStatements: boolean;
  cost: string | null;
  time: string | null;
  changed: string[];
  steps: string;
}

function change(before: number, after: number): string {
  if (before === 0) return '';
  const percent = Math.abs(Math.round((1 - after / before) * 100));
  return after <= before ? ` (−${percent}%)` : ` (+${percent}%)`;
}

function comparison(before: number | undefined, after: number | undefined, unit = ''): string | null {
  if (before === undefined || after === undefined) return null;
  return `${before.toFixed(2)}${unit} → ${after.toFixed(2)}${unit}${change(before, after)}`;
}

function planTime(model: PlanModel): number | undefined {
  return model.executionMs ?? model.nodes[0]?.timeMs;
}

function lastByRelation(nodes: readonly PlanNode[]): Map<string, PlanNode> {
  const byRelation = new Map<string, PlanNode>();
  for (const node of nodes) if (node.relation) byRelation.set(node.relation, node);
  return byRelation;
}

export function comparePlans(
  before: { model: PlanModel; sql: string },
  after: { model: PlanModel; sql: string },
): PlanDifference {
  const beforeSteps = lastByRelation(before.model.nodes);
  const afterSteps = lastByRelation(after.model.nodes);
  const changed: string[] = [];
  for (const [relation, node] of beforeSteps) {
    const other = afterSteps.get(relation);
    if (other && other.label !== node.label) changed.push(`${node.label} → ${other.label}`);
  }
  const beforeLabels = new Set(before.model.nodes.map((node) => node.label));
  const afterLabels = new Set(after.model.nodes.map((node) => node.label));
  const removed = [...beforeLabels].filter((label) => !afterLabels.has(label)).length;
  const added = [...afterLabels].filter((label) => !beforeLabels.has(label)).length;
  let steps = '';
  if (changed.length === 0 && removed === 0 && added === 0) steps = 'Same steps in both plans.';
  else if (changed.length === 0) steps = `Steps changed: ${removed} gone, ${added} new.`;
  return {
    differentStatements: before.sql.trim() !== after.sql.trim(),
    cost: comparison(before.model.totalCost, after.model.totalCost),
    time: comparison(planTime(before.model), planTime(after.model), ' ms'),
    changed,
    steps,
  };
}
