import { afterEach, describe, expect, it, vi } from 'vitest';
import { currentLogicalBounds, currentWindow, openFileDialog, openUrl } from './commands';
import { fakeHost, ok, type FakeHost, type Message } from './fakeHost';

let host: FakeHost;

function inWindow(label: string, answer: (message: Message) => unknown = () => ok(null)): void {
  host = fakeHost(answer, label);
  vi.stubGlobal('webkit', host.webkit);
  vi.stubGlobal('__PELMAR_LABEL__', label);
}

afterEach(() => vi.unstubAllGlobals());

// What each page-side shell function sends, per kind of window; refused calls are never sent.
describe('shell calls by window kind', () => {
  type Call = [string, () => Promise<unknown>, Message | null];
  const calls: Call[] = [
    ['open dialog', () => openFileDialog({ title: 'CA' }), { kind: 'window', op: 'openDialog', args: { title: 'CA' } }],
    [
      'https link',
      () => openUrl('https://example.org'),
      { kind: 'window', op: 'openUrl', args: { url: 'https://example.org' } },
    ],
    ['file link', () => openUrl('file:///etc/passwd'), null],
    [
      'set theme',
      () => currentWindow().setTheme('light'),
      { kind: 'window', op: 'setTheme', args: { theme: 'light' } },
    ],
    ['scale factor', () => currentWindow().scaleFactor(), { kind: 'window', op: 'scaleFactor' }],
    ['close', () => currentWindow().close(), { kind: 'window', op: 'close' }],
  ];
  // prettier-ignore
  const allowed: Record<string, Record<string, boolean>> = {
    main: { 'open dialog': true, 'https link': true, 'file link': false, 'set theme': true, 'scale factor': true, close: false },
    'tab__main__1': { 'open dialog': true, 'https link': true, 'file link': false, 'set theme': true, 'scale factor': true, close: true },
    mainx: { 'open dialog': false, 'https link': false, 'file link': false, 'set theme': false, 'scale factor': false, close: false },
  };
  for (const [label, expected] of Object.entries(allowed)) {
    it.each(calls)(`${label}: %s`, async (name, call, message) => {
      inWindow(label);
      const outcome = await call().then(
        () => 'sent',
        () => 'refused',
      );
      expect(outcome).toBe(expected[name] ? 'sent' : 'refused');
      expect(host.messages).toEqual(expected[name] && message !== null ? [message] : []);
    });
  }
});

describe('window geometry', () => {
  it('gives bounds in logical pixels', async () => {
    inWindow('assistant-main', (message) => {
      if (message['op'] === 'outerPosition') return ok({ x: 200, y: 100 });
      if (message['op'] === 'innerSize') return ok({ width: 1120, height: 1640 });
      return ok(2);
    });
    expect(await currentLogicalBounds()).toEqual({ x: 100, y: 50, width: 560, height: 820 });
  });

  it('hands the close request to the page once it asked for it', async () => {
    inWindow('tab__main__1');
    const heard = vi.fn();
    await currentWindow().onCloseRequested(heard);
    expect(host.messages).toEqual([{ kind: 'window', op: 'watchCloseRequest' }]);
    (globalThis as { __pelmarEvent?: (event: string, payload: unknown) => void }).__pelmarEvent?.(
      'window:close-requested',
      null,
    );
    expect(heard).toHaveBeenCalledOnce();
  });
});
