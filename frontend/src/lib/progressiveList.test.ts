import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, ref, type Ref } from 'vue';
import { useFrameStages, useProgressiveCount } from './progressiveList';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function host(total: number) {
  const length = ref(total);
  const held: { count: Ref<number> | null } = { count: null };
  const wrapper = mount(
    defineComponent({
      setup() {
        const count = useProgressiveCount(() => length.value, 10);
        held.count = count;
        return () => h('p', count.value);
      },
    }),
  );
  return { length, count: () => held.count?.value, wrapper };
}

describe('useProgressiveCount', () => {
  it('draws the first slice at once and one more per task until all are drawn', async () => {
    const { count } = host(25);
    expect(count()).toBe(10);
    await vi.advanceTimersByTimeAsync(0);
    expect(count()).toBe(20);
    await vi.runAllTimersAsync();
    expect(count()).toBe(25);
  });

  it('follows a list that shrinks or grows, and stops when unmounted', async () => {
    const { length, count, wrapper } = host(25);
    await vi.runAllTimersAsync();
    length.value = 3;
    await vi.runAllTimersAsync();
    expect(count()).toBe(3);
    length.value = 50;
    await vi.advanceTimersByTimeAsync(0);
    expect(count()).toBeLessThan(50);
    wrapper.unmount();
    await vi.runAllTimersAsync();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('useFrameStages', () => {
  function staged(total: number) {
    const items = ref(Array.from({ length: total }, (_, index) => index));
    const held: { stage: Ref<number> | null } = { stage: null };
    const wrapper = mount({
      setup() {
        held.stage = useFrameStages(() => items.value, 2, 10);
        return () => h('p', held.stage?.value);
      },
    });
    return { items, stage: () => held.stage?.value, wrapper };
  }

  it.each([
    [9, [2, 2, 2]],
    [10, [0, 1, 2]],
  ])('a list of %i: stages at mount and after each of two frames %j', async (total, expected) => {
    const { stage } = staged(total);
    const seen = [stage()];
    for (let frame = 0; frame < 2; frame++) {
      await vi.advanceTimersByTimeAsync(17);
      seen.push(stage());
    }
    expect(seen).toEqual(expected);
  });

  it('starts again on a new list and stops when unmounted', async () => {
    const { items, stage, wrapper } = staged(20);
    await vi.runAllTimersAsync();
    expect(stage()).toBe(2);
    items.value = Array.from({ length: 30 }, (_, index) => index);
    await vi.advanceTimersByTimeAsync(0);
    expect(stage()).toBe(0);
    wrapper.unmount();
    await vi.runAllTimersAsync();
    expect(vi.getTimerCount()).toBe(0);
  });
});
