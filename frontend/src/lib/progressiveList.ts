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

/**
 * How many of `last` stages of drawing `source()` are due: all at once for a list under `bigAt` items, else one
 * more after each frame, the first after the frame that brought the list: the work of drawing a big list then
 * runs in a task of its own, not in the one that read it.
 */
export function useFrameStages(source: () => readonly unknown[], last: number, bigAt: number): Ref<number> {
  const stage = ref(0);
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  function stop(): void {
    if (frame !== null) cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
    frame = null;
    timer = null;
  }

  // After the next paint, not in its callback: the work would delay the very frame it waits for.
  function next(): void {
    frame = requestAnimationFrame(() => {
      frame = null;
      timer = setTimeout(() => {
        timer = null;
        stage.value += 1;
        if (stage.value < last) next();
      }, 0);
    });
  }

  watch(
    source,
    (items) => {
      stop();
      stage.value = items.length < bigAt ? last : 0;
      if (stage.value < last) next();
    },
    { immediate: true },
  );
  onBeforeUnmount(stop);
  return stage;
}
