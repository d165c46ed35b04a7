import { flushPromises } from '@vue/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { App } from 'vue';
import { fakeHost, ok, type FakeHost } from '../bridge/fakeHost';
import { startPage } from './startPage';

let app: App | null = null;
let host: FakeHost;

async function start(label: string | undefined): Promise<HTMLElement> {
  host = fakeHost(() => ok([]), label);
  vi.stubGlobal('webkit', host.webkit);
  if (label !== undefined) vi.stubGlobal('__PELMAR_LABEL__', label);
  const element = document.createElement('div');
  document.body.append(element);
  app = startPage(element);
  // The root arrives as its own chunk.
  await vi.waitFor(() => expect(element.querySelector('#root-kind')).not.toBeNull(), { timeout: 50_000 });
  await flushPromises();
  return element;
}

afterEach(() => {
  app?.unmount();
  app = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

// The main root's chunk compiles every view of the window the first time: slow on a busy machine.
describe('start-up', { timeout: 60_000 }, () => {
  it.each([
    ['main', 'main'],
    ['win-5', 'main'],
    ['assistant-main', 'assistant'],
    ['tab__win-3__1', 'tab'],
    ['doc__1', 'doc'],
    ['smap__1', 'story'],
  ])('window %s mounts the %s root', async (label, kind) => {
    const root = (await start(label)).querySelector<HTMLElement>('#root-kind');
    expect(root?.dataset['kind']).toBe(kind);
    expect(root?.dataset['label']).toBe(label);
  });

  it('mounts the main root when the label cannot be read', async () => {
    expect((await start(undefined)).querySelector<HTMLElement>('#root-kind')?.dataset['kind']).toBe('main');
  });

  // Ahead of the native theme and of anything the root asks once mounted.
  it.each([
    ['main', true],
    ['win-5', true],
    ['doc__1', false],
    ['smap__1', false],
  ])('window %s asks for the saved connections first: %s', (label, asks) => {
    host = fakeHost(() => ok([]), label);
    vi.stubGlobal('webkit', host.webkit);
    vi.stubGlobal('__PELMAR_LABEL__', label);
    const element = document.createElement('div');
    document.body.append(element);
    app = startPage(element);
    expect(host.messages[0]?.['cmd'] === 'list_connections').toBe(asks);
  });

  it('sets the native window theme from the settings', async () => {
    await start('doc__1');
    expect(host.messages).toContainEqual({ kind: 'window', op: 'setTheme', args: { theme: 'dark' } });
  });
});

describe('browser filters', { timeout: 60_000 }, () => {
  function press(target: EventTarget, init: KeyboardEventInit): KeyboardEvent {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  }

  it('cancels reserved keys, but leaves the editor its own', async () => {
    const page = await start('doc__1');
    const editor = document.createElement('div');
    editor.className = 'cm-editor';
    const inside = document.createElement('div');
    editor.append(inside);
    page.append(editor);
    expect(press(page, { key: 'F5' }).defaultPrevented).toBe(true);
    expect(press(page, { key: 'r', ctrlKey: true }).defaultPrevented).toBe(true);
    expect(press(page, { key: 'p', ctrlKey: true }).defaultPrevented).toBe(true);
    expect(press(page, { key: 'f', ctrlKey: true }).defaultPrevented).toBe(true);
    expect(press(page, { key: 'x', ctrlKey: true }).defaultPrevented).toBe(false);
    // The editor's own search: the bubbling listener cancels the browser's only when nobody handled it.
    const inEditor = press(inside, { key: 'f', ctrlKey: true });
    expect(inEditor.defaultPrevented).toBe(true);
  });

  it('shows the context menu only over text fields or a selection', async () => {
    const page = await start('doc__1');
    const paragraph = document.createElement('p');
    paragraph.textContent = 'plain text';
    const field = document.createElement('input');
    const box = document.createElement('input');
    box.type = 'checkbox';
    page.append(paragraph, field, box);
    const rightClick = (target: Element) => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(rightClick(paragraph)).toBe(true);
    expect(rightClick(field)).toBe(false);
    expect(rightClick(box)).toBe(true);
    window.getSelection()?.selectAllChildren(paragraph);
    expect(rightClick(paragraph)).toBe(false);
  });
});
