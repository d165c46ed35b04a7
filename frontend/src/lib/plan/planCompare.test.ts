import { createPinia, setActivePinia } from 'pinia';
import { describe, expect, it } from 'vitest';
import { usePlansStore } from '../../stores/plans';
import { comparePlans } from './planCompare';
import type { PlanModel } from './planModel';

function plan(totalCost: number, ...labels: [string, string?][]): PlanModel {
  return {
    format: 'estimated',
    analyzed: false,
    totalCost,
    messages: [],
    nodes: labels.map(([label, relation], depth) => ({
      depth,
      label,
      op: label,
      hot: false,
      ...(relation ? { relation } : {}),
    })),
  };
}

describe('comparePlans', () => {
  it('finds nothing changed between a plan and itself', () => {
    const model = plan(10, ['Seq Scan on t', 't']);
    const difference = comparePlans({ model, sql: 'SELECT 1' }, { model, sql: ' SELECT 1 ' });
    expect(difference).toEqual({
      differentStatements: false,
      cost: '10.00 → 10.00 (−0%)',
      time: null,
      changed: [],
      steps: 'Same steps in both plans.',
    });
  });

  it('names the step that changed for a relation, and the cost saved', () => {
    const before = plan(200, ['Seq Scan on t', 't']);
    const after = plan(8, ['Index Scan using i on t', 't']);
    const difference = comparePlans({ model: before, sql: 'a' }, { model: after, sql: 'b' });
    expect(difference.differentStatements).toBe(true);
    expect(difference.cost).toBe('200.00 → 8.00 (−96%)');
    expect(difference.changed).toEqual(['Seq Scan on t → Index Scan using i on t']);
    expect(difference.steps).toBe('');
  });

  it('counts steps gone and new when no relation changed its step', () => {
    const difference = comparePlans(
      { model: plan(1, ['Sort'], ['Seq Scan on t', 't']), sql: 'a' },
      { model: plan(2, ['Seq Scan on t', 't']), sql: 'a' },
    );
    expect(difference.steps).toBe('Steps changed: 1 gone, 0 new.');
    expect(difference.cost).toBe('1.00 → 2.00 (+100%)');
  });
});

describe('pinned plans', () => {
  it('keeps the ten newest over all connections', () => {
    setActivePinia(createPinia());
    const plans = usePlansStore();
    const first = plans.pin('a', 'SELECT 0', plan(0));
    for (let index = 1; index <= 10; index++) plans.pin(index % 2 ? 'a' : 'b', `SELECT ${index}`, plan(index));
    expect(plans.pinned).toHaveLength(10);
    expect(plans.pinned.some((entry) => entry.id === first.id)).toBe(false);
    expect(plans.pinned[0]?.sql).toBe('SELECT 10');
    expect(plans.forConn('b').map((entry) => entry.sql)).toEqual([
      'SELECT 10',
      'SELECT 8',
      'SELECT 6',
      'SELECT 4',
      'SELECT 2',
    ]);
    expect(plans.pinned[0]?.label).toMatch(/^Estimated · /);
  });
});
