// Views take over shortcut actions here: per action a stack of handlers, the most
// recent one answering.

import { defineStore } from 'pinia';

type Handler = () => void;

export const useShortcutsStore = defineStore('shortcuts', () => {
  const handlers = new Map<string, Handler[]>();

  /** Pushes `handler` for `action`; answers the function that removes it again. */
  function register(action: string, handler: Handler): () => void {
    handlers.set(action, [...(handlers.get(action) ?? []), handler]);
    return () => {
      const remaining = (handlers.get(action) ?? []).filter((candidate) => candidate !== handler);
      if (remaining.length === 0) handlers.delete(action);
      else handlers.set(action, remaining);
    };
  }

  /** Calls the most recently registered handler of `action`; false when there is none. */
  function dispatch(action: string): boolean {
    const handler = handlers.get(action)?.at(-1);
    if (handler === undefined) return false;
    handler();
    return true;
  }

  return { register, dispatch };
});
