import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return { errorText: actual.errorText, api: {}, listen: vi.fn(async () => () => {}) };
});

import { useAiStore } from './ai';
import { useAssistantBridgeStore } from './assistantBridge';
import { useConnectionsStore } from './connections';
import { useWorkspaceStore } from './workspace';

const table = { kind: 'table', schema: 'public', name: 'users' };

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
  useConnectionsStore().connections = [
    { id: 'c1', name: 'Dev', engine: 'postgres', color: 'gray', isProduction: false },
    { id: 'p1', name: 'Prod', engine: 'postgres', color: 'red', isProduction: true },
  ];
});

describe('ask', () => {
  it.each<[string, string, (typeof table | null)[], string | undefined, string, number, string | null]>([
    ['an unknown connection', 'zz', [table], undefined, 'missing', 0, null],
    ['a production connection the assistant may not use', 'p1', [table], 'why?', 'blocked', 0, null],
    ['an attachment', 'c1', [table], undefined, 'attached', 1, null],
    ['only nulls and no prompt', 'c1', [null], '  ', 'attached', 0, null],
    ['with a prompt', 'c1', [table], ' Profile this table ', 'queued', 1, 'Profile this table'],
  ])('%s', (_name, connId, attachments, prompt, outcome, attached, queued) => {
    const ai = useAiStore();
    const focus = ai.focusTick;
    expect(useAssistantBridgeStore().ask(connId, attachments, prompt)).toBe(outcome);
    expect(ai.pendingFor(connId)).toHaveLength(attached);
    expect(ai.queued[connId] ?? null).toBe(queued);
    expect(ai.open).toBe(outcome !== 'missing');
    expect(ai.focusTick).toBe(outcome === 'attached' ? focus + 1 : focus);
  });

  it('asking twice with the same thing attaches it once', () => {
    const bridge = useAssistantBridgeStore();
    bridge.ask('c1', [table]);
    bridge.ask('c1', [{ ...table }]);
    expect(useAiStore().pendingFor('c1')).toHaveLength(1);
  });
});

describe('editors for the assistant', () => {
  const handle = (title: string) => ({ title: () => title, insert: () => {}, replaceSelection: () => {} });

  it.each<[string, string, string[], string]>([
    ['the current tab of the connection', 'q2', ['q1', 'q2', 'q3'], 'q2'],
    ['the one used last when the current tab is no editor', 'data', ['q1', 'q3'], 'q3'],
    ['the one used last, touched after registering', 'data', ['q3', 'q1'], 'q1'],
    // q9 belongs to another connection, so the current tab does not count.
    ["never another connection's editor", 'q9', ['q1', 'q9'], 'q1'],
  ])('%s', (_name, mainTab, used, expected) => {
    const workspace = useWorkspaceStore();
    workspace.conns = [{ id: 'c1', mainTab } as never];
    const bridge = useAssistantBridgeStore();
    for (const tabId of ['q1', 'q2', 'q3']) bridge.registerEditor(tabId, 'c1', handle(tabId));
    bridge.registerEditor('q9', 'p1', handle('q9'));
    for (const tabId of used) bridge.touch(tabId);
    expect(bridge.activeEditorFor('c1')?.tabId).toBe(expected);
    expect(bridge.activeEditorFor('zz')).toBeNull();
  });

  it('unregistering forgets the editor and its selection, but not a newer registration of the tab', () => {
    const bridge = useAssistantBridgeStore();
    const first = bridge.registerEditor('q1', 'c1', handle('old'));
    bridge.setSelection('q1', true);
    first();
    expect([bridge.activeEditorFor('c1'), bridge.hasSelection('q1')]).toEqual([null, false]);
    const second = bridge.registerEditor('q1', 'c1', handle('new'));
    first();
    expect(bridge.activeEditorFor('c1')?.handle.title()).toBe('new');
    bridge.setSelection('q2', true);
    expect(bridge.hasSelection('q2')).toBe(false);
    second();
    expect(bridge.activeEditorFor('c1')).toBeNull();
  });
});
