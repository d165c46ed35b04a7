// Short notices at the bottom right; errors stay at least six seconds.

import { defineStore } from 'pinia';
import { ref } from 'vue';

export type ToastKind = 'success' | 'error' | 'info';

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export const kToastMs = 3500;
export const kErrorToastMinMs = 6000;

export const useToastStore = defineStore('toast', () => {
  const toasts = ref<Toast[]>([]);
  let nextId = 1;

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
    push,
    dismiss,
    success: (message: string) => push('success', message),
    error: (message: string) => push('error', message),
    info: (message: string) => push('info', message),
  };
});
