import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, ref, type Ref } from 'vue';
import { useProgressiveCount } from './progressiveList';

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
