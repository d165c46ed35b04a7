// Events: the back end's events and the messages between the program's windows.

import { nativeBridge } from './native';
import type { DeliveredEvent, WindowTarget, UnlistenFn } from './types';

export interface ListenOptions {
  /** Any window by default; a plain string names a label. */
  target?: WindowTarget | string;
}

function targetLabel(target: WindowTarget | string | undefined): string | null {
  if (target === undefined) return null;
  if (typeof target === 'string') return target;
  return target.kind === 'Any' ? null : target.label;
}

/** The label of this page's window; "main" when it cannot be read. */
export function currentWindowLabel(): string {
  return nativeBridge().label();
}

/**
 * Subscribes to an event; answers the function that ends the subscription. The
 * host delivers to a window only what is addressed to it or to every window, so
 * a target naming another window's label never hears anything here.
 */
export async function listen<T>(
  event: string,
  handler: (event: DeliveredEvent<T>) => void,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  const label = targetLabel(options.target);
  if (label !== null && label !== currentWindowLabel()) return () => {};
  return nativeBridge().listen(event, handler);
}

/** Sends an event to the windows of `target`; a string target is a label. */
export function emitTo(target: WindowTarget | string, event: string, payload: unknown): Promise<void> {
  const label = targetLabel(target);
  return label === null ? nativeBridge().emit(event, payload) : nativeBridge().emit(event, payload, label);
}

/** Sends a window-to-window message to the window labelled `label`. */
export function emitToWindow(label: string, event: string, payload: unknown): Promise<void> {
  return emitTo({ kind: 'WebviewWindow', label }, event, payload);
}

/** Listens to what is addressed to this window; the handler receives the payload alone. */
export function listenHere<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  return listen<T>(event, (delivered) => handler(delivered.payload), {
    target: { kind: 'WebviewWindow', label: currentWindowLabel() },
  });
}
