// A long list drawn a slice per task, so that no single task holds the page's thread for long: the first slice
// at once, each next one after the browser had its turn.

import { onBeforeUnmount, ref, watch, type Ref } from 'vue';

export const kSliceSize = 40;

/** How many of `length()` items to draw now; grows by `slice` per task until all are drawn. */
export function useProgressiveCount(length: () => number, slice = kSliceSize): Ref<number> {
  const count = ref(Math.min(length(), slice));
  let timer: ReturnType<typeof setTimeout> | null = null;

  function stop(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function grow(): void {
    timer = null;
    count.value = Math.min(length(), count.value + slice);
    if (count.value < length()) timer = setTimeout(grow, 0);
  }

  watch(
    length,
    (total) => {
      stop();
      count.value = Math.min(total, Math.max(count.value, slice));
      if (count.value < total) timer = setTimeout(grow, 0);
    },
    { immediate: true },
  );
  onBeforeUnmount(stop);
  return count;
}
