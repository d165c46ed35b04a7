import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls = vi.hoisted(() => ({ get: vi.fn(), restore: vi.fn(), paths: vi.fn() }));

vi.mock('../../bridge/commands', async (original) => ({
  ...(await original<typeof import('../../bridge/commands')>()),
  storyMapApi: { get: calls.get, restore: calls.restore },
  dataLinksApi: { paths: calls.paths },
}));

import { mapOf, table } from '../../lib/storymap/fixtures';
import StoryMapView from './StoryMapView.vue';

const step = { title: 'One', text: 'first', warn: false, tables: ['o'], links: [], routines: [] };
const current = mapOf({ title: 'Now', tables: [table('o', 'a')], steps: [step, { ...step, title: 'Two' }] });
const older = mapOf({ title: 'Before', tables: [table('o', 'a')], steps: [step] });

function mountView(overlay: boolean) {
  return mount(StoryMapView, { props: { connId: 'c1', mapId: 'm1', overlay }, attachTo: document.body });
}
const key = (name: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));

beforeEach(() => {
  setActivePinia(createPinia());
  document.body.innerHTML = '';
  calls.get.mockResolvedValue({ current, history: [older] });
  calls.paths.mockResolvedValue([]);
});

describe('StoryMapView', () => {
  it('closes the menu, then clears the selection, then closes the overlay, one Escape each', async () => {
    const wrapper = mountView(true);
    await flushPromises();
    await wrapper.get('[data-node="o"]').trigger('click');
    await wrapper.get('[data-action="story-versions"]').trigger('click');
    expect(document.querySelector('[data-test="versions-menu"]')).not.toBeNull();
    key('Escape');
    await flushPromises();
    expect(document.querySelector('[data-test="versions-menu"]')).toBeNull();
    expect(wrapper.find('[data-test="story-inspector"]').exists()).toBe(true);
    key('Escape');
    await flushPromises();
    expect(wrapper.find('[data-test="story-inspector"]').exists()).toBe(false);
    expect(wrapper.emitted('close')).toBeUndefined();
    key('Escape');
    expect(wrapper.emitted('close')).toHaveLength(1);
  });

  it('steps with the arrows and plays with Space, not while typing', async () => {
    const wrapper = mountView(false);
    await flushPromises();
    const caption = () => wrapper.get('[data-test="story-caption"]').text();
    key('ArrowRight');
    await flushPromises();
    expect(caption()).toContain('Step 1 of 2 · One');
    const input = document.createElement('input');
    document.body.append(input);
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    await flushPromises();
    expect(caption()).toContain('Step 1 of 2');
    key(' ');
    await flushPromises();
    expect(wrapper.get('[data-action="play"]').attributes('data-playing')).toBe('true');
  });

  it('shows an older version read-only and makes the restored one current', async () => {
    calls.restore.mockResolvedValue({ current: older, history: [current] });
    const wrapper = mountView(false);
    await flushPromises();
    await wrapper.get('[data-action="story-versions"]').trigger('click');
    (document.querySelector('[data-version="0"]') as HTMLElement).click();
    await flushPromises();
    expect(wrapper.get('[data-test="story-title"]').text()).toBe('Before');
    expect(wrapper.get('[data-test="older-banner"]').text()).toContain("You're looking at an older version.");
    await wrapper.get('[data-action="restore-version"]').trigger('click');
    await flushPromises();
    expect(calls.restore).toHaveBeenCalledWith('c1', 'm1', 0);
    expect(wrapper.find('[data-test="older-banner"]').exists()).toBe(false);
    expect(wrapper.get('[data-test="story-title"]').text()).toBe('Before');
  });

  it('shows the error in place of a map that cannot be loaded', async () => {
    calls.get.mockRejectedValue(new Error('no such map'));
    const wrapper = mountView(false);
    await flushPromises();
    expect(wrapper.get('[data-test="story-error"]').text()).toContain('no such map');
  });
});
