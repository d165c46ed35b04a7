import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';

const explainAnalyze = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, opsApi: { explainAnalyze } };
});

import { useConnectionsStore } from '../../stores/connections';
import ExplainPanel from './ExplainPanel.vue';

const kEstimated = {
  columns: [{ name: 'QUERY PLAN' }],
  rows: [[[{ Plan: { 'Node Type': 'Seq Scan', 'Relation Name': 't', 'Plan Rows': 10, 'Total Cost': 1 } }]]],
  query: 'EXPLAIN (FORMAT JSON) SELECT * FROM t',
};

function panel(engine: string, isProduction = false) {
  useConnectionsStore().connections = [{ id: 'c', name: 'Prod DB', engine, color: 'red', isProduction }];
  return mount(ExplainPanel, {
    props: { result: kEstimated, connId: 'c', sql: 'SELECT * FROM t', tabId: 't1' },
    attachTo: document.body,
  });
}

const buttonNamed = (name: string) =>
  [...document.querySelectorAll('button')].find((button) => button.textContent?.trim() === name);

beforeEach(() => {
  setActivePinia(createPinia());
  explainAnalyze.mockReset();
  document.body.innerHTML = '';
});

describe('ExplainPanel', () => {
  it('draws the estimate and offers no Analyze on SQLite', () => {
    const wrapper = panel('sqlite');
    expect(document.querySelector('[data-testid="plan-tree"] tr[data-hot="true"]')).not.toBeNull();
    expect(buttonNamed('Analyze')).toBeUndefined();
    wrapper.unmount();
  });

  it('measures after the production question, with buffers on PostgreSQL', async () => {
    explainAnalyze.mockResolvedValue({
      format: 'pgJson',
      plan: [{ Plan: { 'Node Type': 'Seq Scan', 'Plan Rows': 10, 'Actual Rows': 150, 'Actual Loops': 1 } }],
      elapsedMs: 3,
      onTabSession: true,
    });
    const wrapper = panel('postgres', true);
    buttonNamed('Analyze')?.click();
    await nextTick();
    expect(document.body.textContent).toContain('Analyze on PRODUCTION');
    buttonNamed('Run it')?.click();
    await vi.waitFor(() => expect(document.body.textContent).toContain("on this tab's session"));
    expect(explainAnalyze).toHaveBeenCalledWith('c', 'SELECT * FROM t', 't1', true, true, false);
    expect(document.querySelector('.tone-danger')?.textContent?.trim()).toBe('×15');
    wrapper.unmount();
  });

  it('stays on the estimate when the production question is declined', async () => {
    const wrapper = panel('mysql', true);
    buttonNamed('Analyze')?.click();
    await nextTick();
    buttonNamed('Cancel')?.click();
    await vi.waitFor(() => expect(buttonNamed('Estimated')?.getAttribute('aria-pressed')).toBe('true'));
    expect(explainAnalyze).not.toHaveBeenCalled();
    wrapper.unmount();
  });
});
