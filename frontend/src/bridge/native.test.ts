// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { reactive } from 'vue';
import { fakeHost, failed, ok, type Message } from './fakeHost';
import {
  BridgeProtocolError,
  BridgeUnavailableError,
  NativeBridge,
  PermissionDeniedError,
  type NativeHost,
} from './native';

describe('invoke', () => {
  it('posts the command with its arguments and resolves with the value', async () => {
    const host = fakeHost(() => ok({ jobs: [] }));
    const bridge = new NativeBridge(host);
    await expect(bridge.invoke('list_jobs', { a: 1 })).resolves.toEqual({ jobs: [] });
    expect(host.messages).toEqual([{ kind: 'invoke', cmd: 'list_jobs', args: { a: 1 } }]);
  });

  it('sends an empty object when a command has no arguments', async () => {
    const host = fakeHost();
    await new NativeBridge(host).invoke('list_jobs');
    expect(host.messages[0]?.['args']).toEqual({});
  });

  it('rejects with the error value unchanged', async () => {
    const appError = { kind: 'queryError', message: 'nope', detail: null };
    const bridge = new NativeBridge(fakeHost(() => failed(appError)));
    await expect(bridge.invoke('run_query')).rejects.toEqual(appError);
    const plain = new NativeBridge(fakeHost(() => failed('invalid args `id` for command `connect`')));
    await expect(plain.invoke('connect')).rejects.toBe('invalid args `id` for command `connect`');
  });

  it('accepts a reply given as JSON text', async () => {
    const bridge = new NativeBridge(fakeHost(() => JSON.stringify(ok([1, 2]))));
    await expect(bridge.invoke('list_jobs')).resolves.toEqual([1, 2]);
  });

  it.each([
    ['no object', 42],
    ['no ok flag', { value: 1 }],
    ['unparsable text', '{ok'],
  ])('rejects a malformed reply (%s) with a protocol error', async (_name, reply) => {
    const bridge = new NativeBridge(fakeHost(() => reply));
    await expect(bridge.invoke('list_jobs')).rejects.toBeInstanceOf(BridgeProtocolError);
  });

  it('turns a rejected message into a protocol error naming the call', async () => {
    const bridge = new NativeBridge(
      fakeHost(() => {
        throw new Error('handler gone');
      }),
    );
    await expect(bridge.invoke('list_jobs')).rejects.toThrow(/list_jobs.*handler gone/);
  });

  it('sends plain data: reactive objects unwrapped, undefined members dropped', async () => {
    const host = fakeHost();
    const config = reactive({ id: 'c1', note: undefined as string | undefined, when: new Date(0) });
    await new NativeBridge(host).invoke('save_connection', { config });
    const sent = host.messages[0]?.['args'] as { config: Record<string, unknown> };
    expect(sent.config).toEqual({ id: 'c1', when: '1970-01-01T00:00:00.000Z' });
    expect(Object.getPrototypeOf(sent.config)).toBe(Object.prototype);
  });
});

describe('outside the program', () => {
  const bare = () => new NativeBridge({});

  it('reads the label as main', () => {
    expect(bare().label()).toBe('main');
  });

  it.each([
    ['invoke', (bridge: NativeBridge) => bridge.invoke('list_jobs')],
    ['emit', (bridge: NativeBridge) => bridge.emit('aiw:ready', {})],
    ['a window function', (bridge: NativeBridge) => bridge.currentWindow.toggleMaximize()],
  ])('rejects %s with a clear error instead of crashing', async (_name, call) => {
    const result = call(bare());
    await expect(result).rejects.toBeInstanceOf(BridgeUnavailableError);
    await expect(result).rejects.toThrow(/not running inside a Pelmar window/);
  });

  it('still keeps listeners', () => {
    const host: NativeHost = {};
    const bridge = new NativeBridge(host);
    const handler = vi.fn();
    bridge.listen('query:rows', handler);
    host.__pelmarEvent?.('query:rows', { queryId: 'q' });
    expect(handler).toHaveBeenCalledOnce();
  });
});

describe('label', () => {
  it.each([
    ['tab__main__3', 'tab__main__3'],
    ['', 'main'],
    [7, 'main'],
    [undefined, 'main'],
  ])('injected %j reads as %s', (injected, expected) => {
    expect(new NativeBridge({ __PELMAR_LABEL__: injected }).label()).toBe(expected);
  });
});

describe('events', () => {
  it('delivers an event to every listener of its name, with its listener id', () => {
    const host = fakeHost();
    const bridge = new NativeBridge(host);
    const first = vi.fn();
    const second = vi.fn();
    const other = vi.fn();
    bridge.listen('job:done', first);
    bridge.listen('job:done', second);
    bridge.listen('job:error', other);
    host.__pelmarEvent?.('job:done', { id: 'j1' });
    expect(first).toHaveBeenCalledWith({ event: 'job:done', id: 1, payload: { id: 'j1' } });
    expect(second).toHaveBeenCalledWith({ event: 'job:done', id: 2, payload: { id: 'j1' } });
    expect(other).not.toHaveBeenCalled();
  });

  it('stops delivering after unlisten, and unlisten twice is harmless', () => {
    const host = fakeHost();
    const bridge = new NativeBridge(host);
    const handler = vi.fn();
    const unlisten = bridge.listen('library:changed', handler);
    unlisten();
    unlisten();
    host.__pelmarEvent?.('library:changed', {});
    expect(handler).not.toHaveBeenCalled();
  });

  it('keeps delivering to the others when one listener throws or unlistens itself', () => {
    const host = fakeHost();
    const bridge = new NativeBridge(host);
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const unlistenSelf: () => void = bridge.listen('room:draft', () => unlistenSelf());
    bridge.listen('room:draft', () => {
      throw new Error('boom');
    });
    const last = vi.fn();
    bridge.listen('room:draft', last);
    host.__pelmarEvent?.('room:draft', { text: 'a' });
    host.__pelmarEvent?.('room:draft', { text: 'b' });
    expect(last).toHaveBeenCalledTimes(2);
    expect(quiet).toHaveBeenCalledTimes(2);
    quiet.mockRestore();
  });

  it.each([
    ['to every window', undefined, { kind: 'emit', event: 'aiw:ready', payload: { x: 1 } }],
    ['to one label', 'main', { kind: 'emit', event: 'aiw:ready', payload: { x: 1 }, target: 'main' }],
  ])('emits %s', async (_name, target, expected) => {
    const host = fakeHost(() => ok(null), 'assistant-main');
    await new NativeBridge(host).emit('aiw:ready', { x: 1 }, target);
    expect(host.messages).toEqual([expected]);
  });
});

describe('window functions', () => {
  type Call = (bridge: NativeBridge) => Promise<unknown>;
  const calls: [string, Call, Message][] = [
    ['label', (b) => b.currentWindow.label(), { kind: 'window', op: 'label' }],
    ['close', (b) => b.currentWindow.close(), { kind: 'window', op: 'close' }],
    ['minimize', (b) => b.currentWindow.minimize(), { kind: 'window', op: 'minimize' }],
    ['toggleMaximize', (b) => b.currentWindow.toggleMaximize(), { kind: 'window', op: 'toggleMaximize' }],
    ['setTitle', (b) => b.currentWindow.setTitle('Doc'), { kind: 'window', op: 'setTitle', args: { title: 'Doc' } }],
    ['show', (b) => b.currentWindow.show(), { kind: 'window', op: 'show' }],
    ['focus', (b) => b.currentWindow.focus(), { kind: 'window', op: 'focus' }],
    ['startDragging', (b) => b.currentWindow.startDragging(), { kind: 'window', op: 'startDragging' }],
  ];
  // Which operations each kind of window is granted; the others are never sent.
  const granted: Record<string, string[]> = {
    main: ['label', 'toggleMaximize', 'startDragging'],
    'win-2': ['label', 'toggleMaximize', 'startDragging'],
    tab__main__1: ['label', 'close', 'toggleMaximize', 'setTitle', 'startDragging'],
    doc__1: ['label', 'close', 'toggleMaximize', 'setTitle', 'startDragging'],
    mainx: ['label'],
  };

  for (const [label, allowed] of Object.entries(granted)) {
    it.each(calls)(`in window ${label}: %s`, async (op, call, message) => {
      const host = fakeHost(() => ok(op === 'label' ? label : null), label);
      const result = call(new NativeBridge(host));
      if (allowed.includes(op)) {
        await result;
        expect(host.messages).toEqual([message]);
      } else {
        await expect(result).rejects.toBeInstanceOf(PermissionDeniedError);
        expect(host.messages).toEqual([]);
      }
    });
  }

  it('answers the label the host reports', async () => {
    const bridge = new NativeBridge(fakeHost(() => ok('win-4'), 'win-4'));
    await expect(bridge.currentWindow.label()).resolves.toBe('win-4');
  });

  it("rejects with the host's error text", async () => {
    const bridge = new NativeBridge(fakeHost(() => failed('no such window'), 'doc__1'));
    await expect(bridge.currentWindow.setTitle('x')).rejects.toBe('no such window');
  });
});

describe('shell plugin commands', () => {
  it.each([
    ['main', 'plugin:dialog|open', true],
    ['main', 'plugin:window|set_title', false],
    ['smap__1', 'plugin:window|set_title', true],
    ['main', 'plugin:fs|read_file', false],
    ['mainx', 'plugin:event|listen', false],
    ['mainx', 'run_query', true],
  ])('window %s calling %s is sent: %s', async (label, command, sent) => {
    const host = fakeHost(() => ok(null), label);
    const result = new NativeBridge(host).invoke(command, {});
    if (sent) await result;
    else await expect(result).rejects.toBeInstanceOf(PermissionDeniedError);
    expect(host.messages.length).toBe(sent ? 1 : 0);
  });

  it('gives a window whose label matches no pattern no events', async () => {
    const bridge = new NativeBridge(fakeHost(() => ok(null), 'mainx'));
    expect(() => bridge.listen('query:rows', () => {})).toThrow(PermissionDeniedError);
    await expect(bridge.emit('aiw:ready', {})).rejects.toBeInstanceOf(PermissionDeniedError);
  });
});
