import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls = vi.hoisted(() => ({
  get: vi.fn(),
  restore: vi.fn(),
  paths: vi.fn(),
  savePath: vi.fn(),
  writeText: vi.fn(),
}));

vi.mock('../../bridge/commands', async (original) => {
  const real = await original<typeof import('../../bridge/commands')>();
  return {
    ...real,
    storyMapApi: { get: calls.get, restore: calls.restore },
    dataLinksApi: { paths: calls.paths },
    pickSavePath: calls.savePath,
    api: { ...real.api, writeTextFile: calls.writeText },
  };
});

import { mapOf, table } from '../../lib/storymap/fixtures';
import { useTableMapsStore } from '../../stores/tableMaps';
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

  it('follows the map when it is drawn again or deleted while it is open', async () => {
    calls.get.mockResolvedValue({ current: older, history: [] });
    const wrapper = mountView(false);
    await flushPromises();
    const versions = () => wrapper.get('[data-action="story-versions"]').attributes('disabled');
    expect([wrapper.get('[data-test="story-title"]').text(), versions()]).toEqual(['Before', '']);
    calls.get.mockResolvedValue({ current, history: [older] });
    useTableMapsStore().changed('m2');
    await flushPromises();
    expect(wrapper.get('[data-test="story-title"]').text()).toBe('Before');
    useTableMapsStore().changed('m1');
    await flushPromises();
    expect([wrapper.get('[data-test="story-title"]').text(), versions()]).toEqual(['Now', undefined]);
    calls.get.mockRejectedValue({ kind: 'queryError', message: 'This table map was deleted.' });
    useTableMapsStore().changed('m1');
    await flushPromises();
    expect(wrapper.get('[data-test="story-error"]').text()).toBe('This table map was deleted.');
  });

  it('saves the picture at rest on the background it is shown on, with the link labels written out', async () => {
    const lanes = [
      { id: 'a', label: 'Sales', icon: 'cart' },
      { id: 'b', label: 'People', icon: 'users' },
    ];
    const link = { id: 'l1', from: 'o', to: 'u', label: 'placed by', edge: 'e1', strength: 'proven', evidence: [] };
    const linked = mapOf({
      lanes,
      tables: [table('o', 'a'), table('u', 'b'), table('r', 'a')],
      links: [link],
      steps: [{ ...step, tables: ['r'] }, step, step],
    });
    calls.get.mockResolvedValue({ current: linked, history: [] });
    let labelX = 0;
    const box = { x: 470, y: 90, width: 58, height: 14 };
    Object.assign(SVGElement.prototype, {
      getBBox(this: SVGElement) {
        labelX = Number(this.getAttribute('x'));
        return box;
      },
    });
    calls.savePath.mockResolvedValue('/tmp/map.svg');
    calls.writeText.mockResolvedValue(null);
    const wrapper = mountView(false);
    await flushPromises();
    (wrapper.get('[data-test="story-stage"]').element as HTMLElement).style.backgroundColor = 'rgb(15, 17, 21)';
    key('ArrowRight');
    await flushPromises();
    expect(wrapper.findAll('.story-canvas .dim').length).toBeGreaterThan(0);
    await wrapper.get('[data-action="story-export"]').trigger('click');
    (document.querySelector('[data-export="svg"]') as HTMLElement).click();
    await flushPromises();
    const [path, svgText] = calls.writeText.mock.calls[0] as [string, string];
    expect(path).toBe('/tmp/map.svg');
    const picture = new DOMParser().parseFromString(svgText, 'image/svg+xml').documentElement;
    expect(picture.querySelector('rect')?.getAttribute('fill')).toBe('rgb(15, 17, 21)');
    expect(picture.querySelectorAll('.dim, .glow, .picked')).toHaveLength(0);
    expect(picture.querySelector('[data-link-label]')?.textContent?.trim()).toBe('placed by');
    expect(picture.querySelector('[data-pulse]')).toBeNull();
    // Measured where the page draws it (jsdom draws nothing: a box under the right card's edge), the label steps off
    // the card and the picture grows to hold it.
    const drawn = picture.querySelector('[data-link-label]')!;
    expect(Number(drawn.getAttribute('x'))).toBe(labelX + 7);
    expect(picture.getAttribute('width')).toBe('547');
    expect(picture.getAttribute('viewBox')).toBe(`0 0 547 ${picture.getAttribute('height')}`);
    expect(picture.querySelector('rect')?.getAttribute('width')).toBe('547');
    // The viewer itself keeps its lit step and draws no labels.
    expect(wrapper.findAll('.story-canvas .dim').length).toBeGreaterThan(0);
    expect(wrapper.find('.sv-canvas [data-link-label]').exists()).toBe(false);
    delete (SVGElement.prototype as { getBBox?: unknown }).getBBox;
  });

  it('shows the error in place of a map that cannot be loaded', async () => {
    calls.get.mockRejectedValue(new Error('no such map'));
    const wrapper = mountView(false);
    await flushPromises();
    expect(wrapper.get('[data-test="story-error"]').text()).toContain('no such map');
  });
});
