import { flushPromises } from '@vue/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { App } from 'vue';
import { fakeHost, failed, ok, type FakeHost, type Message } from '../bridge/fakeHost';
import { startPage } from './startPage';

let app: App | null = null;
let host: FakeHost;

function start(label: string | undefined, answer: (message: Message) => unknown = () => ok([])): HTMLElement {
  host = fakeHost(answer, label);
  vi.stubGlobal('webkit', host.webkit);
  if (label !== undefined) vi.stubGlobal('__PELMAR_LABEL__', label);
  const element = document.createElement('div');
  document.body.append(element);
  app = startPage(element);
  return element;
}

afterEach(() => {
  app?.unmount();
  app = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

describe('start-up', () => {
  it.each([
    ['main', 'main'],
    ['win-5', 'main'],
    ['assistant-main', 'assistant'],
    ['tab__win-3__1', 'tab'],
    ['doc__1', 'doc'],
    ['smap__1', 'story'],
  ])('window %s mounts the %s root showing its label', (label, kind) => {
    const page = start(label);
    const root = page.querySelector<HTMLElement>('#root-kind');
    expect(root?.dataset['kind']).toBe(kind);
    expect(root?.dataset['label']).toBe(label);
    expect(root?.textContent).toContain(label);
  });

  it('mounts the main root when the label cannot be read', () => {
    const page = start(undefined);
    expect(page.querySelector<HTMLElement>('#root-kind')?.dataset['kind']).toBe('main');
  });

  it('offers the back-end ping only in a main window', () => {
    expect(start('doc__1').querySelector('#ping-backend')).toBeNull();
  });
});

describe('the back-end ping', () => {
  it('shows the answer of list_jobs as JSON', async () => {
    const jobs = [{ id: 'j1', kind: 'export', label: 'Export users', startedMs: 5 }];
    const page = start('main', () => ok(jobs));
    page.querySelector<HTMLButtonElement>('#ping-backend')?.click();
    await flushPromises();
    const answer = page.querySelector<HTMLElement>('#backend-answer');
    expect(host.messages).toEqual([{ kind: 'invoke', cmd: 'list_jobs', args: {} }]);
    expect(answer?.dataset['state']).toBe('ok');
    expect(JSON.parse(answer?.textContent ?? '')).toEqual(jobs);
  });

  it('shows the error text when the call fails', async () => {
    const page = start('main', () => failed({ kind: 'internal', message: 'No jobs here.', detail: 'really' }));
    page.querySelector<HTMLButtonElement>('#ping-backend')?.click();
    await flushPromises();
    const answer = page.querySelector<HTMLElement>('#backend-answer');
    expect(answer?.dataset['state']).toBe('error');
    expect(answer?.textContent).toBe('No jobs here. — really');
  });

  it('says so plainly outside the program', async () => {
    const page = start('main');
    vi.stubGlobal('webkit', undefined);
    page.querySelector<HTMLButtonElement>('#ping-backend')?.click();
    await flushPromises();
    expect(page.querySelector('#backend-answer')?.textContent).toMatch(/not running inside a Pelmar window/);
  });
});
