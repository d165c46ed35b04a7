import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useConnectionsStore } from '../../stores/connections';
import { useRedisGuard } from './redisGuard';

const confirmFirst = { kind: 'queryError', message: 'confirm this change first.', detail: 'confirm-production' };

beforeEach(() => {
  setActivePinia(createPinia());
  useConnectionsStore().connections = [
    { id: 'prod', name: 'Cache Prod', engine: 'redis', isProduction: true },
    { id: 'dev', name: 'Cache', engine: 'redis', isProduction: false, readOnly: true },
  ] as never;
});

async function settle(): Promise<void> {
  await new Promise((resolve) => setTimeout(resolve, 0));
}

describe('useRedisGuard', () => {
  it('asks for the typed name before a production write and sends the confirmation', async () => {
    const guard = useRedisGuard(() => 'prod');
    const action = vi.fn<(confirm: boolean) => Promise<void>>(async () => undefined);
    const ran = guard.write('Delete “k”', action);
    await settle();
    expect(action).not.toHaveBeenCalled();
    expect(guard.asking.value).toEqual({
      title: 'Write on PRODUCTION',
      message: 'Delete “k” on a production connection?',
      expected: 'Cache Prod',
    });
    guard.answer(true);
    expect(await ran).toBe(true);
    expect(action.mock.calls).toEqual([[true]]);
  });

  it('lets the console ask only when the back end demands it, and a decline sends nothing more', async () => {
    const guard = useRedisGuard(() => 'prod');
    const read = vi.fn<(confirm: boolean) => Promise<void>>(async () => undefined);
    expect(await guard.runAskingWhenNeeded('Run “get k”', read)).toBe(true);
    expect(read.mock.calls).toEqual([[false]]);

    const write = vi.fn(async (confirm: boolean) => {
      if (!confirm) throw confirmFirst;
    });
    const ran = guard.runAskingWhenNeeded('Run “del k”', write);
    await settle();
    expect(guard.asking.value?.message).toBe('Run “del k” on a production connection?');
    guard.answer(false);
    expect(await ran).toBe(false);
    expect(write.mock.calls).toEqual([[false]]);
  });

  it('knows the read-only flag and asks nothing off production', async () => {
    const guard = useRedisGuard(() => 'dev');
    expect(guard.readOnly.value).toBe(true);
    const action = vi.fn<(confirm: boolean) => Promise<void>>(async () => undefined);
    expect(await guard.write('Add “m”', action)).toBe(true);
    expect(action.mock.calls).toEqual([[false]]);
    expect(guard.asking.value).toBeNull();
  });
});
