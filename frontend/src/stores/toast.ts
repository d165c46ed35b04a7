// Short notices at the bottom right; errors stay at least six seconds.

import { defineStore } from 'pinia';
import { markRaw, ref, shallowRef } from 'vue';

export type ToastKind = 'success' | 'error' | 'info';

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export const kToastMs = 3500;
export const kErrorToastMinMs = 6000;
export const kToastMargin = 16;
const kToastWidth = 420;

// A text field this close to the window's bottom edge, and no taller than a few lines (a chat's composer, not an
// editor filling the window), is one the toasts rise above.
const kFieldReach = 120;
const kFieldMaxHeight = 200;

interface Box {
  left: number;
  right: number;
  top: number;
  height: number;
}

function alongTheBottom(field: Box, viewportHeight: number): boolean {
  const bottom = field.top + field.height;
  return field.height <= kFieldMaxHeight && bottom >= viewportHeight - kFieldReach && bottom <= viewportHeight;
}

/**
 * The toasts' distance from the bottom edge: above every shown bar they would otherwise cover, and above the text
 * fields along the bottom, so that they never cover what a user is typing.
 */
export function toastBottom(
  bars: readonly Box[],
  viewport: { width: number; height: number },
  fields: readonly Box[] = [],
): number {
  const right = viewport.width - kToastMargin;
  const left = right - kToastWidth;
  let bottom = kToastMargin;
  for (const bar of [...bars, ...fields.filter((field) => alongTheBottom(field, viewport.height))]) {
    if (bar.height <= 0 || bar.right <= left || bar.left >= right || bar.top >= viewport.height) continue;
    bottom = Math.max(bottom, viewport.height - bar.top + 8);
  }
  return bottom;
}

export const useToastStore = defineStore('toast', () => {
  const toasts = ref<Toast[]>([]);
  // Bars of controls along the bottom that the toasts keep clear of.
  const clearOf = shallowRef<readonly HTMLElement[]>([]);
  let nextId = 1;

  function keepClear(element: HTMLElement): () => void {
    clearOf.value = [...clearOf.value, markRaw(element)];
    return () => {
      clearOf.value = clearOf.value.filter((entry) => entry !== element);
    };
  }

  function dismiss(id: number): void {
    toasts.value = toasts.value.filter((toast) => toast.id !== id);
  }

  function push(kind: ToastKind, message: string, duration = kToastMs): number {
    const id = nextId++;
    toasts.value = [...toasts.value, { id, kind, message }];
    const lifetime = kind === 'error' ? Math.max(duration, kErrorToastMinMs) : duration;
    setTimeout(() => dismiss(id), lifetime);
    return id;
  }

  return {
    toasts,
    clearOf,
    keepClear,
    push,
    dismiss,
    success: (message: string) => push('success', message),
    error: (message: string) => push('error', message),
    info: (message: string) => push('info', message),
  };
});
