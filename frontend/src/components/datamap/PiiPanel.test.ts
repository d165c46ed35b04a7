import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  piiScan: vi.fn(),
  graph: vi.fn(),
  listConnections: vi.fn(),
  saveConnection: vi.fn(),
}));
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return {
    errorText: actual.errorText,
    subjectApi: { piiScan: bridge.piiScan },
    datamapApi: { graph: bridge.graph },
    api: { listConnections: bridge.listConnections, saveConnection: bridge.saveConnection },
  };
});

import { useConnectionsStore } from '../../stores/connections';
import { useToastStore } from '../../stores/toast';
import PiiPanel from './PiiPanel.vue';

function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void } {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

const finding = (column: string, confidence: string, extra: Record<string, unknown> = {}) => ({
  table: 't:public.customers',
  column,
  category: 'email',
  confidence,
  reason: `${column} looks like mail`,
  ...extra,
});

const connection = { id: 'c1', name: 'Shop', engine: 'postgres', assistant: { redact: ['*token*'] } };

beforeEach(() => {
  setActivePinia(createPinia());
  for (const fn of Object.values(bridge)) fn.mockReset();
  document.body.innerHTML = '';
});

function buttonNamed(wrapper: ReturnType<typeof mount>, text: string) {
  const found = wrapper.findAll('button').find((b) => b.text() === text);
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

describe('PiiPanel', () => {
  it('shows only the scan started after a cancel, its non-low findings ticked', async () => {
    const first = deferred<unknown[]>();
    bridge.piiScan
      .mockReturnValueOnce(first.promise)
      .mockResolvedValueOnce([finding('email', 'high'), finding('nick', 'low')]);
    const wrapper = mount(PiiPanel, { props: { connectionId: 'c1' } });
    await buttonNamed(wrapper, 'Scan').trigger('click');
    expect(wrapper.text()).toContain('Scanning columns…');
    await buttonNamed(wrapper, 'Cancel').trigger('click');
    expect(wrapper.text()).not.toContain('Scanning columns…');
    await buttonNamed(wrapper, 'Scan').trigger('click');
    await flushPromises();
    first.resolve([finding('old_mail', 'high')]);
    await flushPromises();
    expect(wrapper.text()).not.toContain('old_mail');
    const boxes = wrapper.findAll<HTMLInputElement>('input[type=checkbox]');
    expect(boxes.map((box) => box.element.checked)).toStrictEqual([true, false]);
    expect(wrapper.emitted('findings')).toHaveLength(1);
    expect(bridge.piiScan).toHaveBeenCalledWith('c1', null);
  });

  it('hides the ticked names through the connection record, then again only toasts', async () => {
    bridge.listConnections.mockResolvedValue([connection]);
    await useConnectionsStore().load();
    bridge.piiScan.mockResolvedValue([finding('email', 'high', { sampled: 'ann@example.org' })]);
    bridge.graph.mockResolvedValue({ nodes: [], edges: [], columns: {} });
    const wrapper = mount(PiiPanel, { props: { connectionId: 'c1' }, attachTo: document.body });
    await buttonNamed(wrapper, 'Scan').trigger('click');
    await flushPromises();
    expect(document.body.innerHTML).not.toContain('ann@example.org');
    await buttonNamed(wrapper, 'Hide from the assistant…').trigger('click');
    expect(document.body.textContent).toContain('Hidden columns now: *token*');
    expect(document.body.textContent).toContain('Added: email');
    bridge.listConnections.mockResolvedValue([{ ...connection, assistant: { redact: ['*token*', 'email'] } }]);
    const save = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Save');
    save?.click();
    await flushPromises();
    const [sent, password, ssh] = bridge.saveConnection.mock.calls[0] ?? [];
    expect(sent.assistant.redact).toStrictEqual(['*token*', 'email']);
    expect([password, ssh]).toStrictEqual([null, null]);
    expect(bridge.graph).toHaveBeenCalledWith('c1', true);
    expect(wrapper.text()).toContain('No personal data found');

    await buttonNamed(wrapper, 'Scan').trigger('click');
    await flushPromises();
    await buttonNamed(wrapper, 'Hide from the assistant…').trigger('click');
    expect(useToastStore().toasts.map((t) => t.message)).toContain(
      'Those columns are already hidden from the assistant.',
    );
    expect(bridge.saveConnection).toHaveBeenCalledTimes(1);
    wrapper.unmount();
  });
});
