import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ref } from 'vue';

const bridge = vi.hoisted(() => ({ get: vi.fn(), openWindow: vi.fn() }));
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return {
    errorText: actual.errorText,
    storyMapApi: { get: bridge.get, openWindow: bridge.openWindow },
    listen: vi.fn(async () => () => undefined),
    emitTo: vi.fn(async () => undefined),
    currentWindowLabel: () => 'main',
  };
});

import AiTableMapCard from './AiTableMapCard.vue';
import { kCardContext } from './cardContext';

const table = (name: string) => ({ node: `t:public.${name}`, name, lane: 'l', status: 'in_use', icon: '', note: '' });
const step = (warn: boolean) => ({ title: 's', text: '', warn, tables: [], links: [], routines: [] });

// The map as it is now: drawn again after the card's first payload, with one warning and one warning step.
const current = {
  title: 'Orders',
  tables: [table('orders'), table('customers'), table('invoices')],
  steps: [step(true), step(false)],
  findings: [
    { severity: 'warn', text: 'no index' },
    { severity: 'info', text: 'fine' },
  ],
};

function mountCard(ui: Record<string, unknown>) {
  return mount(AiTableMapCard, {
    props: { ui },
    global: {
      provide: { [kCardContext as symbol]: { connectionId: ref('c1'), copyTo: null } },
      stubs: { StoryCanvas: true, StoryMapView: true, PreviewButton: true },
    },
  });
}

beforeEach(() => {
  setActivePinia(createPinia());
  bridge.get.mockReset();
});

describe('AiTableMapCard', () => {
  it("counts the tables, steps and issues of the version it shows, never another's", async () => {
    const cases = [
      { name: 'an older card', file: { current, history: [] }, counts: '3 tables · 2 steps · 2 issues' },
      {
        name: 'a map drawn again without issues',
        file: { current: { ...current, steps: [step(false)], findings: [] }, history: [] },
        counts: '3 tables · 1 step',
      },
    ];
    for (const test of cases) {
      bridge.get.mockResolvedValueOnce(test.file);
      const wrapper = mountCard({ kind: 'tablemap', mapId: 'm1', tables: 1, steps: 1, issues: 5, version: 1 });
      // Until the map is read, the payload's own counts.
      expect(wrapper.get('[data-test="tablemap-counts"]').text()).toBe('1 table · 1 step · 5 issues');
      await flushPromises();
      expect(wrapper.get('[data-test="tablemap-counts"]').text(), test.name).toBe(test.counts);
      expect(bridge.get).toHaveBeenLastCalledWith('c1', 'm1');
      wrapper.unmount();
    }
  });
});
