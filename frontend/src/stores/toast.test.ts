import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toastBottom, useToastStore } from './toast';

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

  const viewport = { width: 1200, height: 800 };
  it.each([
    ['no bar', [], 16],
    ['a bar across the bottom', [{ left: 300, right: 1200, top: 760, height: 34 }], 48],
    [
      'the higher of two bars',
      [
        { left: 0, right: 1200, top: 770, height: 30 },
        { left: 800, right: 1200, top: 700, height: 30 },
      ],
      108,
    ],
    ['a bar left of the toasts', [{ left: 0, right: 700, top: 760, height: 34 }], 16],
    ['a hidden bar', [{ left: 0, right: 0, top: 0, height: 0 }], 16],
    ['a bar scrolled out below', [{ left: 0, right: 1200, top: 900, height: 34 }], 16],
  ])('sits above %s', (_, bars, bottom) => {
    expect(toastBottom(bars, viewport)).toBe(bottom);
  });

  it.each([
    ["a chat's composer at the bottom", [{ left: 860, right: 1190, top: 720, height: 40 }], 88],
    ['a text field higher up', [{ left: 860, right: 1190, top: 300, height: 30 }], 16],
    ['an editor filling the window', [{ left: 300, right: 1200, top: 100, height: 690 }], 16],
    ['a field left of the toasts', [{ left: 0, right: 500, top: 740, height: 30 }], 16],
    ['a field scrolled out below', [{ left: 860, right: 1190, top: 820, height: 30 }], 16],
  ])('keeps clear of %s', (_, fields, bottom) => {
    expect(toastBottom([], viewport, fields)).toBe(bottom);
  });

  it('keeps clear of a bar until it is released', () => {
    const toasts = useToastStore();
    const bar = document.createElement('div');
    const release = toasts.keepClear(bar);
    expect(toasts.clearOf).toEqual([bar]);
    release();
    expect(toasts.clearOf).toEqual([]);
  });
});
