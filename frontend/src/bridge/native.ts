// The page's end of the native bridge: the only code that touches the host's
// script message handler, the event entry point and the injected window label.
// Everything else calls the typed functions of commands.ts.

import { windowMayCall } from './permissions';
import type { DeliveredEvent, UnlistenFn } from './types';

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

/** The globals the host provides to the page; `window` in the real program. */
export interface NativeHost {
  webkit?: { messageHandlers?: { pelmar?: ScriptMessageHandler } };
  __pelmarEvent?: (event: string, payload: unknown) => void;
  __PELMAR_LABEL__?: unknown;
}

/** The bridge is missing: the page runs outside the program's window (tests, a plain browser). */
export class BridgeUnavailableError extends Error {
  constructor() {
    super('The native bridge is not available: this page is not running inside a Pelmar window.');
    this.name = 'BridgeUnavailableError';
  }
}

/** The host broke the protocol (rejected a message or answered something malformed). */
export class BridgeProtocolError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BridgeProtocolError';
  }
}

/** The call is one that this window's capability does not grant; it was not sent. */
export class PermissionDeniedError extends Error {
  constructor(label: string, command: string) {
    super(`The window “${label}” may not call ${command}.`);
    this.name = 'PermissionDeniedError';
  }
}

export type WindowOp =
  | 'label'
  | 'close'
  | 'minimize'
  | 'toggleMaximize'
  | 'setTitle'
  | 'show'
  | 'focus'
  | 'startDragging'
  | 'setTheme'
  | 'outerPosition'
  | 'innerSize'
  | 'scaleFactor'
  | 'watchCloseRequest'
  | 'openDialog'
  | 'openUrl';

// The shell permission each window operation needs. "close" ends the window for
// good, which is what the destroy permission grants (child windows only); the
// label is the window's own metadata and needs none.
const kWindowOpPermission: Readonly<Record<WindowOp, string | null>> = {
  label: null,
  close: 'plugin:window|destroy',
  minimize: 'plugin:window|minimize',
  toggleMaximize: 'plugin:window|internal_toggle_maximize',
  setTitle: 'plugin:window|set_title',
  show: 'plugin:window|show',
  focus: 'plugin:window|set_focus',
  startDragging: 'plugin:window|start_dragging',
  setTheme: 'plugin:window|set_theme',
  outerPosition: 'plugin:window|outer_position',
  innerSize: 'plugin:window|inner_size',
  scaleFactor: 'plugin:window|scale_factor',
  watchCloseRequest: 'plugin:event|listen',
  openDialog: 'plugin:dialog|open',
  openUrl: 'plugin:opener|open_url',
};

export interface CurrentWindow {
  label(): Promise<string>;
  close(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  setTitle(title: string): Promise<void>;
  show(): Promise<void>;
  focus(): Promise<void>;
  startDragging(): Promise<void>;
  setTheme(theme: 'dark' | 'light'): Promise<void>;
  /** Physical pixels. */
  outerPosition(): Promise<{ x: number; y: number }>;
  /** Physical pixels. */
  innerSize(): Promise<{ width: number; height: number }>;
  scaleFactor(): Promise<number>;
  /**
   * Child windows: the user's close request reaches `handler` instead of closing
   * the window, which then closes itself (`close`) after its hand-over.
   */
  onCloseRequested(handler: () => void): Promise<UnlistenFn>;
}

type Listener = { id: number; handler: (event: DeliveredEvent) => void };

interface Reply {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

function isReply(value: unknown): value is Reply {
  return typeof value === 'object' && value !== null && typeof (value as Reply).ok === 'boolean';
}

// The host may hand the reply back as the JSON text of the reply object.
function readReply(raw: unknown): Reply | null {
  if (typeof raw === 'string') {
    try {
      const parsed: unknown = JSON.parse(raw);
      return isReply(parsed) ? parsed : null;
    } catch {
      return null;
    }
  }
  return isReply(raw) ? raw : null;
}

// Messages must be plain data: reactive proxies, Dates and undefined members do
// not cross the message channel as they are.
function plainData(value: unknown): unknown {
  return value === undefined ? null : (JSON.parse(JSON.stringify(value)) as unknown);
}

export class NativeBridge {
  private readonly listeners = new Map<string, Listener[]>();
  private nextListenerId = 1;
  readonly currentWindow: CurrentWindow;

  /** Installs the event entry point on `host` at once, so no event is lost before the first listen. */
  constructor(private readonly host: NativeHost) {
    host.__pelmarEvent = (event, payload) => this.deliver(event, payload);
    const run = (op: WindowOp, args?: Record<string, unknown>) => async () => {
      await this.windowOp(op, args);
    };
    this.currentWindow = {
      label: async () => String(await this.windowOp('label')),
      close: run('close'),
      minimize: run('minimize'),
      toggleMaximize: run('toggleMaximize'),
      setTitle: (title) => run('setTitle', { title })(),
      show: run('show'),
      focus: run('focus'),
      startDragging: run('startDragging'),
      setTheme: (theme) => run('setTheme', { theme })(),
      outerPosition: async () => (await this.windowOp('outerPosition')) as { x: number; y: number },
      innerSize: async () => (await this.windowOp('innerSize')) as { width: number; height: number },
      scaleFactor: async () => Number(await this.windowOp('scaleFactor')),
      onCloseRequested: async (handler) => {
        const unlisten = this.listen('window:close-requested', () => handler());
        await this.windowOp('watchCloseRequest');
        return unlisten;
      },
    };
  }

  /** The label the host injected before any script ran; "main" when it cannot be read. */
  label(): string {
    const label = this.host.__PELMAR_LABEL__;
    return typeof label === 'string' && label !== '' ? label : 'main';
  }

  /** Calls a command; resolves with its value, rejects with its error value unchanged. */
  invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (!windowMayCall(this.label(), command)) {
      return Promise.reject(new PermissionDeniedError(this.label(), command));
    }
    return this.send({ kind: 'invoke', cmd: command, args }, command);
  }

  /** Sends an event to the window labelled `target`, or to every window without one. */
  async emit(event: string, payload: unknown, target?: string): Promise<void> {
    const permission = target === undefined ? 'plugin:event|emit' : 'plugin:event|emit_to';
    this.requirePermission(permission);
    const message = target === undefined ? { kind: 'emit', event, payload } : { kind: 'emit', event, payload, target };
    await this.send(message, event);
  }

  /** Registers a listener for the host's events of that name; answers the function that removes it. */
  listen<T>(event: string, handler: (event: DeliveredEvent<T>) => void): UnlistenFn {
    this.requirePermission('plugin:event|listen');
    const listener: Listener = { id: this.nextListenerId++, handler: handler as (event: DeliveredEvent) => void };
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), listener]);
    return () => this.unlisten(event, listener.id);
  }

  /** Calls one of the window functions of this window. */
  windowOp(op: WindowOp, args?: Record<string, unknown>): Promise<unknown> {
    const permission = kWindowOpPermission[op];
    if (permission !== null && !windowMayCall(this.label(), permission)) {
      return Promise.reject(new PermissionDeniedError(this.label(), permission));
    }
    const message = args === undefined ? { kind: 'window', op } : { kind: 'window', op, args };
    return this.send(message, op);
  }

  private unlisten(event: string, id: number): void {
    const remaining = (this.listeners.get(event) ?? []).filter((listener) => listener.id !== id);
    if (remaining.length === 0) this.listeners.delete(event);
    else this.listeners.set(event, remaining);
  }

  private deliver(event: string, payload: unknown): void {
    // A copy: a handler may unlisten (itself or others) while the event is delivered.
    for (const listener of [...(this.listeners.get(event) ?? [])]) {
      try {
        listener.handler({ event, id: listener.id, payload });
      } catch (error) {
        // One failing handler must not keep the event from the others.
        console.error(`listener of “${event}” failed`, error);
      }
    }
  }

  private requirePermission(command: string): void {
    if (!windowMayCall(this.label(), command)) throw new PermissionDeniedError(this.label(), command);
  }

  private async send(message: Record<string, unknown>, what: string): Promise<unknown> {
    const handler = this.host.webkit?.messageHandlers?.pelmar;
    if (handler === undefined || typeof handler.postMessage !== 'function') throw new BridgeUnavailableError();
    let raw: unknown;
    try {
      raw = await handler.postMessage(plainData(message));
    } catch (error) {
      const reason = error instanceof Error ? error.message : String(error);
      throw new BridgeProtocolError(`The program did not answer the call “${what}”: ${reason}`);
    }
    const reply = readReply(raw);
    if (reply === null) throw new BridgeProtocolError(`The program answered “${what}” with a malformed reply.`);
    if (!reply.ok) throw reply.error ?? new BridgeProtocolError(`The call “${what}” failed without an error value.`);
    return reply.value ?? null;
  }
}

// One bridge per page, bound to the page's window.
const pageBridge = new NativeBridge(globalThis as NativeHost);

export function nativeBridge(): NativeBridge {
  return pageBridge;
}
