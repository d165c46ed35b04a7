import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  aiCliStatus: vi.fn(),
  aiSend: vi.fn(),
  aiListConversations: vi.fn(),
  aiSaveConversation: vi.fn(),
}));
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: bridge, listen: vi.fn(async () => () => {}) };
});

import { useAiStore } from '../../stores/ai';
import { useConnectionsStore } from '../../stores/connections';
import AiPanel from './AiPanel.vue';

const props = (connectionId: string) => ({
  connectionId,
  name: connectionId,
  engine: 'postgres',
  database: 'db',
  isProduction: connectionId === 'prod',
  aiOff: false,
  detached: false,
  openConnections: [connectionId],
});

let answerCli: (status: unknown) => void = () => {};

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
  for (const call of Object.values(bridge)) call.mockReset();
  bridge.aiCliStatus.mockReturnValue(new Promise((resolve) => (answerCli = resolve)));
  bridge.aiSend.mockResolvedValue('t1');
  bridge.aiListConversations.mockResolvedValue({ chats: [], keptAside: [] });
  useConnectionsStore().connections = [
    { id: 'dev', name: 'dev', engine: 'postgres', color: 'gray', isProduction: false },
    { id: 'prod', name: 'prod', engine: 'postgres', color: 'red', isProduction: true },
  ];
});

describe('queued prompts', () => {
  it.each<[string, string, unknown, number, string]>([
    ['sent once the check says ready', 'dev', { found: true, loggedIn: true }, 1, ''],
    ['put into the composer when not ready', 'dev', { found: true, loggedIn: false }, 0, 'Profile this table'],
    ['dropped on a blocked connection', 'prod', { found: true, loggedIn: true }, 0, ''],
  ])('%s', async (_name, connId, status, sends, draft) => {
    const ai = useAiStore();
    const wrapper = mount(AiPanel, { props: props(connId) });
    ai.queuePrompt(connId, 'Profile this table');
    await flushPromises();
    expect(bridge.aiSend).not.toHaveBeenCalled();
    answerCli(status);
    await flushPromises();
    expect(bridge.aiSend).toHaveBeenCalledTimes(sends);
    if (sends > 0) expect(bridge.aiSend.mock.calls[0]![3]).toBe('Profile this table');
    expect(ai.drafts[connId] ?? '').toBe(draft);
    expect(ai.queued[connId]).toBeUndefined();
    wrapper.unmount();
  });
});

describe('attaching files', () => {
  it('an eleventh file is refused with its message', async () => {
    const ai = useAiStore();
    const wrapper = mount(AiPanel, { props: props('dev') });
    answerCli({ found: true, loggedIn: true });
    await flushPromises();
    const files = Array.from({ length: 11 }, (_, n) => new File([`text ${n}`], `${n}.txt`));
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    Object.assign(drop, { dataTransfer: { types: ['Files'], files } });
    wrapper.find('[data-test="ai-panel"]').element.dispatchEvent(drop);
    await vi.waitFor(() => expect(ai.filesFor('dev')).toHaveLength(10));
    await flushPromises();
    expect(wrapper.find('[data-test="ai-file-error"]').text()).toBe('At most 10 files per message.');
    wrapper.unmount();
  });
});

describe('the comparison caption of an empty chat', () => {
  // Shown under the admin suggestions while another connection can be, or is, added.
  it.each<[string, string[], string[], boolean]>([
    ['alone in the window', ['dev'], [], false],
    ['another SQL connection open', ['dev', 'prod'], [], true],
    ['only a Redis connection beside it', ['dev', 'cache'], [], false],
    ['the other one already added', ['dev', 'prod'], ['prod'], true],
  ])('%s', async (_name, open, added, shown) => {
    useConnectionsStore().connections.push({
      id: 'cache',
      name: 'cache',
      engine: 'redis',
      color: 'gray',
      isProduction: false,
    });
    const ai = useAiStore();
    for (const id of added) ai.addConnection('dev', 'db', id);
    const wrapper = mount(AiPanel, { props: { ...props('dev'), openConnections: open } });
    answerCli({ found: true, loggedIn: true });
    await flushPromises();
    const captions = wrapper.findAll('.ai-empty .hint').map((hint) => hint.text());
    expect(captions[0]).toMatch(/^Admin and code — /);
    expect(
      captions[0]!.endsWith(
        'Two databases? “+ Add connection for comparison” below lets the assistant read ' +
          'another open connection too — e.g. “Do the order counts per month match between this and staging?”',
      ),
    ).toBe(shown);
    wrapper.unmount();
  });
});

describe('following the end of the chat', () => {
  // A chat of 1000 pixels of content in a 200-pixel view; the answer's text grows between frames (the test's page
  // does not clamp the scroll position, so the end is the content's height).
  it.each<[string, number, number]>([
    ['at the end, new text pulls the chat to its new end', 800, 1600],
    ['within 80 pixels of it, too', 730, 1600],
    ['scrolled up further, the user stays where they read', 700, 700],
  ])('%s', async (_name, scrolledTo, expected) => {
    const ai = useAiStore();
    const conv = ai.conversation('dev', 'db');
    conv.turns.push({ id: 't1', key: 1, text: 'q', status: 'running', startedAt: 0, blocks: [] });
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    const wrapper = mount(AiPanel, { props: props('dev') });
    await flushPromises();
    const chat = wrapper.find('[data-test="ai-chat"]').element as HTMLElement;
    let height = 1000;
    Object.defineProperty(chat, 'scrollHeight', { get: () => height });
    Object.defineProperty(chat, 'clientHeight', { value: 200 });
    chat.scrollTop = scrolledTo;
    chat.dispatchEvent(new Event('scroll'));
    frames.length = 0;
    for (const text of ['Some', ' more', ' text']) {
      ai.handle({ conversationId: conv.id, turnId: 't1', type: 'block_start', block: text.length, kind: 'text' });
      ai.handle({ conversationId: conv.id, turnId: 't1', type: 'text_delta', block: text.length, text });
      await flushPromises();
    }
    height = 1600;
    expect(frames.length).toBeLessThanOrEqual(1);
    for (const frame of frames.splice(0)) frame(0);
    expect(chat.scrollTop).toBe(expected);
    wrapper.unmount();
    vi.unstubAllGlobals();
  });
});
