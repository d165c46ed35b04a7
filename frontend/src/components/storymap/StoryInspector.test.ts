import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls = vi.hoisted(() => ({ checkLink: vi.fn(), paths: vi.fn() }));

vi.mock('../../bridge/commands', async (original) => ({
  ...(await original<typeof import('../../bridge/commands')>()),
  storyMapApi: { checkLink: calls.checkLink },
  dataLinksApi: { paths: calls.paths },
}));

import { mapOf, table } from '../../lib/storymap/fixtures';
import StoryInspector from './StoryInspector.vue';

const guess = { id: 'l1', from: 'r', to: 'o', label: 'refund of', edge: null, strength: null, evidence: [] };
const proven = { id: 'l2', from: 'o', to: 'u', label: 'placed by', edge: 'e', strength: 'proven', evidence: [] };
const map = mapOf({ tables: [table('r', 'a'), table('o', 'a'), table('u', 'a')], links: [guess, proven] });

function mountOn(id: string, readonly = false) {
  return mount(StoryInspector, {
    props: { connId: 'c1', mapId: 'm1', map, selected: { kind: 'link', id }, standalone: false, readonly },
  });
}

beforeEach(() => {
  setActivePinia(createPinia());
  calls.checkLink.mockReset();
  calls.paths.mockReset();
  calls.paths.mockResolvedValue([]);
});

describe('StoryInspector link checks', () => {
  it.each([
    [{ outcome: 'confirmed', checked: 12 }, 'Confirmed: every value checked (12) has a match', false],
    [{ outcome: 'contradicted', checked: 10, orphans: 3 }, 'Not a link: 3 of 10 values have no match', true],
    [{ outcome: 'inconclusive', reason: 'no column to compare' }, "Couldn't check it: no column to compare", true],
  ])('words the outcome %j', async (result, text, error) => {
    const updated = { ...guess, edge: 'e9', strength: 'observed' };
    calls.checkLink.mockResolvedValue({ link: updated, result });
    const wrapper = mountOn('l1');
    await wrapper.get('[data-action="check-link"]').trigger('click');
    await flushPromises();
    expect(calls.checkLink).toHaveBeenCalledWith('c1', 'm1', 'l1');
    const note = wrapper.get('[data-test="check-note"]');
    expect(note.text()).toBe(text);
    expect(note.classes()).toContain(error ? 'si-error' : 'si-ok');
    expect(wrapper.emitted('link-updated')).toEqual([[updated]]);
  });

  it('offers no check for a proven link or on an older version', () => {
    expect(mountOn('l2').find('[data-action="check-link"]').exists()).toBe(false);
    expect(mountOn('l1', true).find('[data-action="check-link"]').exists()).toBe(false);
  });

  it('drops a join that answers after another link was selected', async () => {
    let answerFirst: (value: unknown) => void = () => {};
    calls.paths.mockReturnValueOnce(new Promise((resolve) => (answerFirst = resolve)));
    calls.paths.mockResolvedValueOnce([{ sql: 'SELECT 2' }]);
    const wrapper = mountOn('l1');
    expect(wrapper.get('[data-test="join-note"]').text()).toBe('Finding the join…');
    await wrapper.setProps({ selected: { kind: 'link', id: 'l2' } });
    await flushPromises();
    answerFirst([{ sql: 'SELECT 1' }]);
    await flushPromises();
    expect(wrapper.get('[data-test="join-sql"]').text()).toBe('SELECT 2');
    expect(calls.paths).toHaveBeenNthCalledWith(1, 'c1', 'r', 'o', 1, true);
  });
});
