import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const diffSides = vi.hoisted(() => vi.fn());
const diffScript = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: { diffSides, diffScript }, pickOpenPath: vi.fn(), pickSavePath: vi.fn() };
});

import { useConnectionsStore } from '../../stores/connections';
import { useWorkspaceStore } from '../../stores/workspace';
import SchemaDiffView from './SchemaDiffView.vue';

// The view is a modal: it renders into the document's body.
const element = (css: string) => document.querySelector<HTMLElement>(css);

const item = (id: string, table: string) => ({
  id,
  table,
  kind: 'table',
  action: 'create',
  summary: `create ${table}`,
  manual: false,
  selected: true,
});

beforeEach(() => {
  setActivePinia(createPinia());
  document.body.innerHTML = '';
  diffSides.mockReset();
  diffScript.mockReset();
  useConnectionsStore().connections = [
    { id: 'a', name: 'Dev', engine: 'postgres', color: 'gray', isProduction: false },
    { id: 'b', name: 'Prod', engine: 'postgres', color: 'red', isProduction: true },
  ] as never;
  const workspace = useWorkspaceStore();
  workspace.conns = [
    { id: 'a', paradigm: 'sql' },
    { id: 'b', paradigm: 'sql' },
  ] as never;
  diffSides.mockResolvedValue({
    diffId: 'd1',
    items: [item('x', 'orders'), item('y', 'items')],
    script: 'diff script',
    downScript: 'diff down',
    creates: 2,
    alters: 0,
    drops: 0,
    warnings: [],
    transactional: true,
  });
});

describe('SchemaDiffView', () => {
  it('keeps only the latest script answer when answers arrive out of order', async () => {
    const answers: ((value: unknown) => void)[] = [];
    diffScript.mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
    mount(SchemaDiffView, { attachTo: document.body });
    element('[data-action="compare"]')?.click();
    await flushPromises();
    expect(diffSides).toHaveBeenCalledWith({ kind: 'connection', id: 'a' }, { kind: 'connection', id: 'b' }, false);
    element('input[data-item="x"]')?.click();
    await flushPromises();
    expect(diffScript.mock.calls.map((call) => call[1])).toEqual([['x', 'y'], ['y']]);
    answers[1]?.({ script: 'newer', downScript: '', statements: 1, applyToken: 't2' });
    await flushPromises();
    answers[0]?.({ script: 'older', downScript: '', statements: 2, applyToken: 't1' });
    await flushPromises();
    expect(element('[data-testid="diff-script"]')?.textContent).toBe('newer');
    expect((element('[data-action="apply"]') as HTMLButtonElement).disabled).toBe(false);
  });
});
