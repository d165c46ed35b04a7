// The operations views' loading: the reply read on first showing, and the refresh shortcut registered while
// the tab has the focus.

import { onBeforeUnmount, ref, shallowRef, watch } from 'vue';
import { errorText } from '../../bridge/commands';
import { useShortcutsStore } from '../../stores/shortcuts';

export function useOpsRefresh(kind: string, focused: () => boolean, load: () => void): void {
  const shortcuts = useShortcutsStore();
  let unregister: (() => void) | null = null;
  const stop = () => {
    unregister?.();
    unregister = null;
  };
  watch(
    focused,
    (now) => {
      stop();
      if (now) unregister = shortcuts.register(`query:rerun:o:${kind}`, load);
    },
    { immediate: true },
  );
  onBeforeUnmount(stop);
}

/** A view that reads once when first shown, then on Refresh; a failure keeps the last good reply. */
export function useOpsReply<T>(read: () => Promise<T>, shown: () => boolean) {
  const reply = shallowRef<T | null>(null);
  const error = ref<string | null>(null);
  const loading = ref(false);
  async function load(): Promise<void> {
    loading.value = true;
    try {
      reply.value = await read();
      error.value = null;
    } catch (failure) {
      error.value = errorText(failure);
    } finally {
      loading.value = false;
    }
  }
  watch(
    shown,
    (now) => {
      if (now && reply.value === null && !loading.value) void load();
    },
    { immediate: true },
  );
  return { reply, error, loading, load };
}
