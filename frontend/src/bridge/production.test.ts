import { mount } from '@vue/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick } from 'vue';
import {
  connectionFactsKey,
  useNamedProductionGuard,
  useProductionGuard,
  withProductionConfirmation,
  type ConnectionFacts,
  type ConnectionFactsSource,
} from './production';

const confirmFirst = { kind: 'queryError', message: 'confirm this change first.', detail: 'confirm-production' };
const otherError = { kind: 'queryError', message: 'read-only' };

// An action that fails with each error in turn, then succeeds.
function actionFailing(...errors: unknown[]) {
  const queue = [...errors];
  return vi.fn<(confirm: boolean) => Promise<string>>(async () => {
    const next = queue.shift();
    if (next !== undefined) throw next;
    return 'done';
  });
}

describe('withProductionConfirmation', () => {
  // [case, isProduction, the user's answers, the back end's errors, outcome, confirmProduction sent, questions]
  type Case = [string, boolean, boolean[], unknown[], boolean | 'rejects', boolean[], number];
  const cases: Case[] = [
    ['not production, accepted at once', false, [], [], true, [false], 0],
    ['production, user agrees', true, [true], [], true, [true], 1],
    ['production, user declines', true, [false], [], false, [], 1],
    ['back end demands, user agrees', false, [true], [confirmFirst], true, [false, true], 1],
    ['back end demands, user declines', false, [false], [confirmFirst], false, [false], 1],
    ['production, back end demands again: no loop', true, [true], [confirmFirst], 'rejects', [true], 1],
    ['another error passes through', false, [], [otherError], 'rejects', [false], 0],
    ['the repeat fails', false, [true], [confirmFirst, otherError], 'rejects', [false, true], 1],
  ];

  it.each(cases)('%s', async (_name, isProduction, answers, errors, outcome, sent, asked) => {
    const ask = vi.fn(async () => answers.shift() ?? false);
    const action = actionFailing(...errors);
    const run = withProductionConfirmation(isProduction, ask, action);
    if (outcome === 'rejects') await expect(run).rejects.toBeDefined();
    else await expect(run).resolves.toBe(outcome);
    expect(action.mock.calls.map(([confirm]) => confirm)).toEqual(sent);
    expect(ask).toHaveBeenCalledTimes(asked);
  });
});

function facts(connections: ConnectionFacts[], activeId: string | null): ConnectionFactsSource {
  return {
    active: () => connections.find((conn) => conn.id === activeId) ?? null,
    byId: (id) => connections.find((conn) => conn.id === id) ?? null,
  };
}

const prod: ConnectionFacts = { id: 'p', name: 'Billing', isProduction: true, readOnly: false };
const dev: ConnectionFacts = { id: 'd', name: 'Scratch', isProduction: false, readOnly: true };

describe('useProductionGuard', () => {
  it('reads the active connection', () => {
    const guard = useProductionGuard(facts([prod, dev], 'd'));
    expect([guard.isProduction.value, guard.readOnly.value]).toEqual([false, true]);
  });

  it('asks about the label first on production and sends the confirmation', async () => {
    const guard = useProductionGuard(facts([prod], 'p'));
    const action = vi.fn(async () => {});
    const run = guard.write('Delete key “a”', action);
    expect(guard.asking.value).toBe('Delete key “a” on a production connection?');
    expect(action).not.toHaveBeenCalled();
    guard.answer(true);
    await expect(run).resolves.toBe(true);
    expect(guard.asking.value).toBeNull();
    expect(action).toHaveBeenCalledWith(true);
  });

  it('declines the open question when a new one is asked', async () => {
    const guard = useProductionGuard(facts([prod], 'p'));
    const first = vi.fn(async () => {});
    const second = vi.fn(async () => {});
    const firstRun = guard.write('First', first);
    const secondRun = guard.write('Second', second);
    await expect(firstRun).resolves.toBe(false);
    expect(guard.asking.value).toBe('Second on a production connection?');
    guard.answer(true);
    await expect(secondRun).resolves.toBe(true);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledOnce();
  });

  it('runAskingWhenNeeded asks only when the back end demands it', async () => {
    const guard = useProductionGuard(facts([prod], 'p'));
    const action = actionFailing(confirmFirst);
    const run = guard.runAskingWhenNeeded('Run “DEL a”', action);
    await vi.waitFor(() => expect(guard.asking.value).toBe('Run “DEL a” on a production connection?'));
    guard.answer(true);
    await expect(run).resolves.toBe(true);
    expect(action.mock.calls.map(([confirm]) => confirm)).toEqual([false, true]);
  });

  it('without a provider knows of no production connection', () => {
    const guard = useProductionGuard();
    expect([guard.isProduction.value, guard.readOnly.value]).toEqual([false, false]);
  });

  it('reads the connections a parent component provides', async () => {
    let guard: ReturnType<typeof useProductionGuard> | undefined;
    const Child = defineComponent({
      setup() {
        guard = useProductionGuard();
        return () => h('span');
      },
    });
    mount(Child, { global: { provide: { [connectionFactsKey as symbol]: facts([prod], 'p') } } });
    await nextTick();
    expect(guard?.isProduction.value).toBe(true);
  });
});

describe('useNamedProductionGuard', () => {
  it('asks the named question with the connection name to type', async () => {
    const guard = useNamedProductionGuard('p', facts([prod, dev], 'd'));
    expect(guard.conn.value).toEqual(prod);
    const action = vi.fn(async () => {});
    const run = guard.write('Execute f on PRODUCTION', 'It may change data.', action);
    expect(guard.asking.value).toEqual({
      title: 'Execute f on PRODUCTION',
      message: 'It may change data.',
      expected: 'Billing',
    });
    guard.answer(false);
    await expect(run).resolves.toBe(false);
    expect(action).not.toHaveBeenCalled();
  });

  it('does not ask first on a connection that is not production', async () => {
    const guard = useNamedProductionGuard(() => 'd', facts([prod, dev], 'p'));
    const action = vi.fn(async () => {});
    await expect(guard.write('t', 'm', action)).resolves.toBe(true);
    expect(action).toHaveBeenCalledWith(false);
    expect([guard.isProduction.value, guard.readOnly.value]).toEqual([false, true]);
  });
});
