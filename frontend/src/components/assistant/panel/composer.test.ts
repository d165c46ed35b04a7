import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  aiCliStatus: vi.fn(),
  aiSend: vi.fn(),
  aiListConversations: vi.fn(),
  aiSaveConversation: vi.fn(),
}));
vi.mock('../../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../../bridge/commands')>();
  return { errorText: actual.errorText, api: bridge, listen: vi.fn(async () => () => {}) };
});

import { useAiStore } from '../../../stores/ai';
import { useConnectionsStore } from '../../../stores/connections';
import AiPanel from '../AiPanel.vue';
import RoomDraftCard from '../RoomDraftCard.vue';

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
  for (const call of Object.values(bridge)) call.mockReset();
  bridge.aiCliStatus.mockResolvedValue({ found: true, loggedIn: true });
  bridge.aiSend.mockResolvedValue('t1');
  bridge.aiListConversations.mockResolvedValue({ chats: [], keptAside: [] });
  useConnectionsStore().connections = [
    { id: 'dev', name: 'dev', engine: 'postgres', color: 'gray', isProduction: false },
  ];
});

describe('the composer', () => {
  it.each<[string, { key: string; shiftKey?: boolean; isComposing?: boolean }, number, string]>([
    ['Enter sends the message and empties the composer', { key: 'Enter' }, 1, ''],
    ['Shift+Enter keeps it for another line', { key: 'Enter', shiftKey: true }, 0, 'Count the orders'],
    ['Enter that ends a composed character keeps it', { key: 'Enter', isComposing: true }, 0, 'Count the orders'],
  ])('%s', async (_name, key, sends, left) => {
    const ai = useAiStore();
    const wrapper = mount(AiPanel, {
      props: {
        connectionId: 'dev',
        name: 'dev',
        engine: 'postgres',
        database: 'db',
        isProduction: false,
        aiOff: false,
        detached: false,
        openConnections: ['dev'],
      },
      attachTo: document.body,
    });
    await flushPromises();
    const composer = wrapper.get('[data-test="ai-composer"]');
    wrapper.vm.focus();
    expect(document.activeElement).toBe(composer.element);
    await composer.setValue('Count the orders');
    await composer.trigger('keydown', key);
    await flushPromises();
    expect(bridge.aiSend).toHaveBeenCalledTimes(sends);
    if (sends > 0) expect(bridge.aiSend.mock.calls[0]![3]).toBe('Count the orders');
    expect(ai.drafts.dev ?? '').toBe(left);
    expect((composer.element as HTMLTextAreaElement).value).toBe(left);
    wrapper.unmount();
  });
});

describe('a room draft', () => {
  it('passes each edit of its text on, and shows the text it is given', async () => {
    const wrapper = mount(RoomDraftCard, { props: { text: 'Hello room' } });
    const area = wrapper.get('textarea');
    expect((area.element as HTMLTextAreaElement).value).toBe('Hello room');
    await area.setValue('Hello room, again');
    expect(wrapper.emitted('edit')).toEqual([['Hello room, again']]);
  });
});
