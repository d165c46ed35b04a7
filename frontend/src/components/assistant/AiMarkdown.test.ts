import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ openUrl: vi.fn() }));
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: {}, openUrl: bridge.openUrl, pickSavePath: vi.fn() };
});
const drawn = vi.hoisted(() => ({ calls: [] as string[] }));
vi.mock('../../lib/markdown/diagrams', async (importActual) => {
  const actual = await importActual<typeof import('../../lib/markdown/diagrams')>();
  const drawer = actual.createDiagramDrawer(async () => ({
    initialize: () => undefined,
    async render(_id: string, code: string) {
      drawn.calls.push(code);
      if (code.startsWith('BAD')) throw new Error('bad diagram');
      return { svg: `<svg><text>${code.trim()}</text></svg>` };
    },
  }));
  return { ...actual, drawDiagram: drawer.draw, cachedDiagram: drawer.cached };
});

// A render's cost, in milliseconds of the mocked clock, for the test of the render spacing.
const clock = vi.hoisted(() => ({ now: 0, renderMs: 0 }));
vi.mock('../../lib/markdown/answerMarkdown', async (importActual) => {
  const actual = await importActual<typeof import('../../lib/markdown/answerMarkdown')>();
  return {
    ...actual,
    renderAnswerMarkdown: (...args: Parameters<typeof actual.renderAnswerMarkdown>) => {
      clock.now += clock.renderMs;
      return actual.renderAnswerMarkdown(...args);
    },
  };
});

import { useToastStore } from '../../stores/toast';
import { renderAnswerMarkdown } from '../../lib/markdown/answerMarkdown';
import { kMinRevealChars, kRevealChars } from '../../lib/markdown/answerStream';
import AiMarkdown from './AiMarkdown.vue';
import { kInsertSqlKey } from './markdownInsert';

beforeEach(() => {
  setActivePinia(createPinia());
  bridge.openUrl.mockReset().mockResolvedValue(undefined);
  vi.useFakeTimers();
  // A render's step then waits for a timer the test runs (`step`), not for a message from the page.
  vi.stubGlobal('MessageChannel', undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// Runs the render step that a change of the text posted.
async function step(): Promise<void> {
  vi.advanceTimersByTime(0);
  await flushPromises();
}

const kText = '[site](https://example.com/a) and [bad](javascript:x)\n\n```sql\n  SELECT 1;  \n```';

type Outcome = { opened?: string[]; emitted?: string[]; inserted?: string[] };

describe('clicks in an answer', () => {
  it.each<[string, string, Outcome]>([
    ['an https link opens outside', 'a[href]', { opened: ['https://example.com/a'] }],
    ['Open in editor emits the code', '[data-code-open]', { emitted: ['  SELECT 1;  '] }],
    ['Insert hands the trimmed code to the editor', '[data-code-insert]', { inserted: ['SELECT 1;'] }],
  ])('%s', async (_name, selector, expected) => {
    const inserted: string[] = [];
    const wrapper = mount(AiMarkdown, {
      props: { text: kText },
      global: { provide: { [kInsertSqlKey as symbol]: (sql: string) => (inserted.push(sql), true) } },
    });
    await wrapper.find(selector).trigger('click');
    expect(bridge.openUrl.mock.calls.map((call) => call[0])).toEqual(expected.opened ?? []);
    expect((wrapper.emitted('open-sql') ?? []).map((args) => args[0])).toEqual(expected.emitted ?? []);
    expect(inserted).toEqual(expected.inserted ?? []);
  });

  it('says where to go when no editor of the connection is open', async () => {
    const wrapper = mount(AiMarkdown, { props: { text: kText } });
    await wrapper.find('[data-code-insert]').trigger('click');
    expect(useToastStore().toasts.map((toast) => toast.message)).toEqual([
      'No query tab of this connection is open — use Open in editor.',
    ]);
  });

  it('has no SQL buttons in document mode', () => {
    const wrapper = mount(AiMarkdown, { props: { text: kText, doc: true } });
    expect(wrapper.findAll('button').map((button) => button.text())).toEqual(['Copy']);
  });
});

describe('a streaming answer', () => {
  it('renders at most every 100 ms while the text changes, and always its last state', async () => {
    const wrapper = mount(AiMarkdown, { props: { text: 'One' } });
    const shown = () => wrapper.find('.md').text();
    await wrapper.setProps({ text: 'One two' });
    await step();
    expect(shown()).toBe('One two');
    for (const text of ['One two three', 'One two three four', 'One two three four five']) {
      await wrapper.setProps({ text });
      expect(shown()).toBe('One two');
    }
    vi.advanceTimersByTime(100);
    await flushPromises();
    expect(shown()).toBe('One two three four five');
    // Each render is announced, so that the chat can follow its end.
    expect(wrapper.emitted('rendered')?.length).toBe(2);
  });
});

describe('a streaming answer whose render is dear', () => {
  it('waits twice the last render before rendering again', async () => {
    clock.now = 1000;
    const now = vi.spyOn(performance, 'now').mockImplementation(() => clock.now);
    const wrapper = mount(AiMarkdown, { props: { text: 'A *1*' } });
    const shown = () => wrapper.find('.md').text();
    clock.renderMs = 300;
    await wrapper.setProps({ text: 'A *2*' });
    await step();
    expect(shown()).toBe('A 2');
    clock.renderMs = 0;
    await wrapper.setProps({ text: 'A *3*' });
    vi.advanceTimersByTime(299);
    await flushPromises();
    expect(shown()).toBe('A 2');
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(shown()).toBe('A 3');
    now.mockRestore();
  });
});

describe('a streaming answer in pieces', () => {
  it('keeps the finished paragraphs as they are, renders the growing one again, and numbers code across pieces', async () => {
    const inserted: string[] = [];
    const wrapper = mount(AiMarkdown, {
      props: { text: 'One.\n\n```sql\nA\n```\n\nTwo' },
      global: { provide: { [kInsertSqlKey as symbol]: (sql: string) => (inserted.push(sql), true) } },
    });
    const paragraphs = () => wrapper.findAll('p');
    const first = paragraphs()[0]!.element;
    vi.advanceTimersByTime(100);
    await wrapper.setProps({ text: 'One.\n\n```sql\nA\n```\n\nTwo three\n\n```sql\nB\n```' });
    await step();
    expect(paragraphs()[0]!.element).toBe(first);
    expect(paragraphs().map((paragraph) => paragraph.text())).toEqual(['One.', 'Two three']);
    for (const button of wrapper.findAll('[data-code-insert]')) await button.trigger('click');
    expect(inserted).toEqual(['A', 'B']);
  });
});

describe('a growing paragraph', () => {
  it('gets its new text appended while it only grows, and shows what rendering the whole text gives', async () => {
    const whole = (text: string) => {
      const root = document.createElement('div');
      root.innerHTML = renderAnswerMarkdown(text).html;
      return root.innerHTML;
    };
    const wrapper = mount(AiMarkdown, { props: { text: 'Intro *here*.\n\nabc' } });
    const shown = () => wrapper.findAll('.md-piece').map((piece) => piece.element.innerHTML);
    const last = () => wrapper.findAll('p').at(-1)!.element;
    const paragraph = last();
    const node = paragraph.lastChild;
    for (const tail of ['abc def', 'abc def, ghi. jkl']) {
      vi.advanceTimersByTime(1000);
      await wrapper.setProps({ text: `Intro *here*.\n\n${tail}` });
      await step();
      expect(last()).toBe(paragraph);
      expect(paragraph.lastChild).toBe(node);
      expect(shown()).toEqual([whole('Intro *here*.\n\n'), whole(tail)]);
    }
    // Markup in the growing paragraph renders it again.
    vi.advanceTimersByTime(1000);
    await wrapper.setProps({ text: 'Intro *here*.\n\nabc def, ghi. jkl *mno*' });
    await step();
    expect(last()).not.toBe(paragraph);
    expect(shown()).toEqual([whole('Intro *here*.\n\n'), whole('abc def, ghi. jkl *mno*')]);
  });
});

describe('catching up on a streaming answer', () => {
  it('renders new pieces a slice at a time and shows them all once the next tasks ran', async () => {
    const wrapper = mount(AiMarkdown, { props: { text: 'One.' } });
    let clock = 0;
    const now = vi.spyOn(performance, 'now').mockImplementation(() => (clock += 30));
    await wrapper.setProps({ text: 'One.\n\nTwo.\n\nThree.\n\nFour.' });
    const shown = () => wrapper.findAll('p').map((paragraph) => paragraph.text());
    expect(shown()).toEqual(['One.']);
    for (let task = 0; task < 4; task += 1) {
      vi.advanceTimersByTime(0);
      await flushPromises();
    }
    expect(shown()).toEqual(['One.', 'Two.', 'Three.', 'Four.']);
    now.mockRestore();
  });
});

describe('a long text', () => {
  it('is revealed in steps even when it comes whole, and shows whole once they ran', async () => {
    vi.useRealTimers();
    const text = 'w'.repeat(3 * kRevealChars);
    const wrapper = mount(AiMarkdown, { props: { text } });
    const shown = () => wrapper.find('.md').text().length;
    expect(shown()).toBe(kMinRevealChars);
    await vi.waitFor(() => expect(shown()).toBe(text.length));
    expect(wrapper.find('.md').html()).toContain(`<p>${text.slice(0, 256)}`);
  });

  it('breaks anywhere in a piece that is one long word, not in prose beside it', async () => {
    vi.useRealTimers();
    const word = 'w'.repeat(kRevealChars);
    const wrapper = mount(AiMarkdown, { props: { text: `Some words first.\n\n${word}\n\nAnd after.` } });
    await vi.waitFor(() => expect(wrapper.findAll('.md-piece')).toHaveLength(3));
    expect(wrapper.findAll('.md-piece').map((piece) => piece.classes('md-run'))).toEqual([false, true, false]);
  });
});

describe('diagrams in an answer', () => {
  it('draws once the text is still, keeps a failing one as code with one error line, and reuses drawings', async () => {
    drawn.calls = [];
    const text = '```mermaid\nGOOD\n```\n\n```mermaid\nBAD\n```';
    const wrapper = mount(AiMarkdown, { props: { text: text.slice(0, 20) }, attachTo: document.body });
    await wrapper.setProps({ text });
    await step();
    vi.advanceTimersByTime(299);
    await flushPromises();
    expect(drawn.calls).toEqual([]);
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(drawn.calls).toEqual(['GOOD', 'BAD']);
    const bodies = () => wrapper.findAll('[data-diagram]');
    expect(bodies().map((body) => body.find('svg').exists())).toEqual([true, false]);
    expect(wrapper.findAll('.md-diagram-error').map((line) => line.text())).toEqual([
      "This diagram didn't render: bad diagram",
    ]);

    // A later render of the same text takes both from the cache at once.
    await wrapper.setProps({ text: `${text}\n\nMore.` });
    await step();
    expect(bodies().map((body) => body.find('svg').exists())).toEqual([true, false]);
    expect(wrapper.findAll('.md-diagram-error').length).toBe(1);
    vi.advanceTimersByTime(1000);
    await flushPromises();
    expect(drawn.calls).toEqual(['GOOD', 'BAD']);
    wrapper.unmount();
  });
});
