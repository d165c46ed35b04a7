// The refresh shortcut of an operations view: registered while its tab has the focus.

import { onBeforeUnmount, watch } from 'vue';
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
