import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return { errorText: actual.errorText, api: {}, listen: vi.fn(async () => () => {}) };
});

import { useAiStore } from './ai';
import { useAssistantBridgeStore } from './assistantBridge';
import { useConnectionsStore } from './connections';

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
