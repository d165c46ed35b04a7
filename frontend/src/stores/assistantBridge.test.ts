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

describe('editors', () => {
  function handle(title: string) {
    return {
      title: () => title,
      insert: vi.fn(),
      replaceSelection: vi.fn(),
      context: () => ({ kind: 'editorSql', title, sql: 'select 1', selection: false }),
    };
  }
  // Three editors: t1 and t2 of c1 (t2 used last), t3 of c2.
  function three() {
    const bridge = useAssistantBridgeStore();
    const handles = { t1: handle('One'), t2: handle('Two'), t3: handle('Three') };
    bridge.registerEditor('t1', 'c1', handles.t1);
    bridge.registerEditor('t2', 'c1', handles.t2);
    bridge.registerEditor('t3', 'c2', handles.t3);
    return { bridge, handles };
  }

  it.each<[string, string | null, string | null]>([
    ['the tab shown in the workspace', 't1', 't1'],
    ['else the editor used last', null, 't2'],
    ['a shown tab of another connection is not taken', 't3', 't2'],
  ])('the active editor of a connection: %s', (_name, shown, expected) => {
    const { bridge } = three();
    if (shown !== null)
      useWorkspaceStore().conns = [{ id: 'c1', mainTab: shown } as ReturnType<typeof useWorkspaceStore>['conns'][0]];
    expect(bridge.activeEditorFor('c1')?.tabId).toBe(expected);
  });

  it('a touch makes an editor the one used last; a closed one is forgotten with its selection', () => {
    const { bridge } = three();
    bridge.touch('t1');
    expect(bridge.activeEditorFor('c1')?.tabId).toBe('t1');
    bridge.setSelection('t1', true);
    bridge.setSelection('gone', true);
    expect([bridge.hasSelection('t1'), bridge.hasSelection('gone')]).toEqual([true, false]);
    const unregister = bridge.registerEditor('t1', 'c1', handle('Again'));
    unregister();
    expect(bridge.activeEditorFor('c1')?.tabId).toBe('t2');
    expect(bridge.hasSelection('t1')).toBe(false);
  });

  it('unregistering an older handle leaves the newer registration of its tab', () => {
    const bridge = useAssistantBridgeStore();
    const first = bridge.registerEditor('t1', 'c1', handle('Old'));
    bridge.registerEditor('t1', 'c1', handle('New'));
    first();
    expect(bridge.activeEditorFor('c1')?.handle.title()).toBe('New');
  });

  it.each<[string, string, string, 'insert' | 'replace', string | null, 'insert' | 'replaceSelection' | null]>([
    ['insert into a registered tab', 'c1', 't1', 'insert', null, 'insert'],
    ['replace the selection', 'c1', 't1', 'replace', null, 'replaceSelection'],
    ['a closed tab', 'c1', 'gone', 'insert', 'That query tab is gone — use Open in new tab.', null],
    ["another connection's tab", 'c2', 't1', 'insert', 'That query tab is gone — use Open in new tab.', null],
  ])('an editor request from the assistant window: %s', (_name, connId, tabId, op, error, called) => {
    const { bridge, handles } = three();
    expect(bridge.applyEditorOp(connId, tabId, op, 'select 2')).toBe(error);
    for (const method of ['insert', 'replaceSelection'] as const)
      expect(handles.t1[method]).toHaveBeenCalledTimes(method === called ? 1 : 0);
  });

  it("the snapshot names each connection's active editor with its title and selection", () => {
    const { bridge } = three();
    bridge.setSelection('t3', true);
    expect(bridge.snapshot()).toEqual({
      c1: { tabId: 't2', title: 'Two', hasSelection: false },
      c2: { tabId: 't3', title: 'Three', hasSelection: true },
    });
  });

  it('in the assistant window the editors are the main window’s, reached through the sender', () => {
    const bridge = useAssistantBridgeStore();
    const sent: unknown[] = [];
    bridge.useRemote({ c1: { tabId: 't9', title: 'Main', hasSelection: true } }, (message) => sent.push(message));
    const editor = bridge.activeEditorFor('c1');
    expect(editor?.handle.title()).toBe('Main');
    expect(editor?.handle.context()).toBeNull();
    editor?.handle.insert('select 1');
    editor?.handle.replaceSelection('select 2');
    expect(sent).toEqual([
      { connectionId: 'c1', tabId: 't9', op: 'insert', text: 'select 1' },
      { connectionId: 'c1', tabId: 't9', op: 'replace', text: 'select 2' },
    ]);
    expect([bridge.activeEditorFor('c2'), bridge.hasSelection('t9')]).toEqual([null, true]);
  });
});

describe('ask from a detached tab window', () => {
  it.each<[string, string | undefined, string, object]>([
    ['with a prompt', ' Why? ', 'queued', { connectionId: 'zz', attachments: [table], prompt: 'Why?' }],
    ['without one', '  ', 'attached', { connectionId: 'zz', attachments: [table] }],
  ])('is handed to the main window %s', (_name, prompt, outcome, message) => {
    const bridge = useAssistantBridgeStore();
    const forwarded: unknown[] = [];
    bridge.setForward((item) => forwarded.push(item));
    expect(bridge.ask('zz', [table, null], prompt)).toBe(outcome);
    expect(forwarded).toEqual([message]);
    expect(useAiStore().open).toBe(false);
  });
});
