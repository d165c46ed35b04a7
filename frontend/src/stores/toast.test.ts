import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useToastStore } from './toast';

beforeEach(() => {
  vi.useFakeTimers();
  setActivePinia(createPinia());
});
afterEach(() => vi.useRealTimers());

describe('toast store', () => {
  it.each([
    ['info', 3500, 3500],
    ['success', 3500, 3500],
    ['error', 3500, 6000],
    ['error', 9000, 9000],
    ['info', 1000, 1000],
  ] as const)('a %s toast asked for %i ms stays %i ms', (kind, duration, lifetime) => {
    const toasts = useToastStore();
    toasts.push(kind, 'hello', duration);
    vi.advanceTimersByTime(lifetime - 1);
    expect(toasts.toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toasts.toasts).toHaveLength(0);
  });

  it('counts ids up and dismisses one at once', () => {
    const toasts = useToastStore();
    const first = toasts.info('a');
    const second = toasts.error('b');
    expect(second).toBe(first + 1);
    toasts.dismiss(first);
    expect(toasts.toasts.map((toast) => toast.message)).toEqual(['b']);
  });
});
