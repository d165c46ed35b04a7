import { mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const paths = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, dataLinksApi: { paths } };
});

import type { DataMapGraph } from '../../stores/datamap';
import PathFinder from './PathFinder.vue';

const graph: DataMapGraph = {
  nodes: [
    { id: 't:.a', kind: 'table', schema: null, name: 'a' },
    { id: 't:.b', kind: 'table', schema: null, name: 'b' },
    { id: 't:.c', kind: 'view', schema: null, name: 'c' },
  ],
  edges: [],
  columns: {},
};

const path = { weakest: 'proven', explanation: 'a to b', warnings: [], sql: 'FROM a JOIN b', hops: [] };

function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void } {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

// Chooses as a user does: types the name into the picker and clicks the one it narrows to.
async function choose(wrapper: ReturnType<typeof finder>, css: string, label: string): Promise<void> {
  if (label === '') return;
  const input = wrapper.get(`${css} input`);
  await input.trigger('click');
  await input.setValue(label);
  const option = wrapper.findAll(`${css} [role="option"]`).find((row) => row.text() === label);
  await option!.trigger('click');
}

function finder() {
  return mount(PathFinder, { props: { connId: 'c1', graph } });
}

beforeEach(() => paths.mockReset());

describe('PathFinder', () => {
  it.each([
    ['', '', true],
    ['a', '', true],
    ['a', 'a', true],
    ['a', 'b', false],
  ])('from %j to %j: find disabled %s', async (from, to, disabled) => {
    const wrapper = finder();
    await choose(wrapper, '.pf-from', from);
    await choose(wrapper, '.pf-to', to);
    expect(wrapper.get('.pf-find').attributes('disabled') !== undefined).toBe(disabled);
  });

  it('asks for three paths and inserts the chosen JOIN', async () => {
    paths.mockResolvedValueOnce([path, { ...path, sql: '' }]);
    const wrapper = finder();
    await choose(wrapper, '.pf-from', 'a');
    await choose(wrapper, '.pf-to', 'b');
    await wrapper.get('.pf-find').trigger('click');
    await vi.waitFor(() => expect(wrapper.findAll('.pf-path')).toHaveLength(2));
    expect(paths).toHaveBeenCalledWith('c1', 't:.a', 't:.b', 3, false);
    expect(wrapper.findAll('.pf-title').map((title) => title.text())).toEqual(['Shortest', 'Alternative 1']);
    const inserts = wrapper.findAll('.pf-insert');
    expect(inserts[1]?.attributes('disabled')).toBeDefined();
    await inserts[0]?.trigger('click');
    expect(wrapper.emitted('insert')).toEqual([['FROM a JOIN b']]);
  });

  it('drops an answer to a question the user has since changed', async () => {
    const late = deferred<unknown>();
    paths.mockReturnValueOnce(late.promise);
    const wrapper = finder();
    await choose(wrapper, '.pf-from', 'a');
    await choose(wrapper, '.pf-to', 'b');
    await wrapper.get('.pf-find').trigger('click');
    await choose(wrapper, '.pf-to', 'c');
    late.resolve([path]);
    await new Promise((done) => setTimeout(done, 0));
    expect(wrapper.find('.pf-path').exists()).toBe(false);
    expect(wrapper.get('.pf-find').text()).toBe('Find join path');
  });

  it('words the missing path by the guesses it was asked with', async () => {
    paths.mockResolvedValue([]);
    const wrapper = finder();
    await choose(wrapper, '.pf-from', 'a');
    await choose(wrapper, '.pf-to', 'b');
    await wrapper.get('.pf-assumed input').setValue(true);
    await wrapper.get('.pf-find').trigger('click');
    await vi.waitFor(() => expect(wrapper.get('.pf-none').text()).toBe('No join path within 6 hops.'));
    expect(paths).toHaveBeenLastCalledWith('c1', 't:.a', 't:.b', 3, true);
  });
});
