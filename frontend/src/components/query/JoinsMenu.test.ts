import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const whyDuplicates = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, dataLinksApi: { whyDuplicates }, datamapApi: { graph: vi.fn() } };
});

import { useToastStore } from '../../stores/toast';
import JoinsMenu from './JoinsMenu.vue';

function menu(statement: string) {
  return mount(JoinsMenu, { props: { connId: 'c', statement: () => statement }, attachTo: document.body });
}

async function askWhy(statement: string): Promise<void> {
  const wrapper = menu(statement);
  await wrapper.get('[data-action="joins"]').trigger('click');
  document.querySelector<HTMLButtonElement>('[data-action="why-duplicates"]')!.click();
}

const text = () => document.body.textContent ?? '';

beforeEach(() => {
  setActivePinia(createPinia());
  whyDuplicates.mockReset();
  document.body.innerHTML = '';
});

describe('JoinsMenu', () => {
  it.each(['', '  \n '])('with nothing at the cursor (%j) says so and sends nothing', async (statement) => {
    await askWhy(statement);
    await vi.waitFor(() => expect(useToastStore().toasts).toHaveLength(1));
    expect(useToastStore().toasts[0]).toMatchObject({ message: 'Put the cursor in a SELECT with joins first.' });
    expect(whyDuplicates).not.toHaveBeenCalled();
    expect(document.querySelector('.modal-panel')).toBeNull();
  });

  it.each<[string, string[], RegExp]>([
    ['a card per reason', ['a → b: one a row can have many b rows'], /a → b: one a row/],
    ['the no-multiplying sentence without any', [], /No join in this statement walks from one row to many/],
  ])('shows %s', async (_, reasons, shown) => {
    whyDuplicates.mockResolvedValueOnce(reasons);
    await askWhy(' SELECT * FROM a JOIN b ON b.a_id = a.id ');
    await vi.waitFor(() => expect(text()).toMatch(shown));
    expect(whyDuplicates).toHaveBeenCalledWith('c', 'SELECT * FROM a JOIN b ON b.a_id = a.id');
    expect(document.querySelectorAll('.why-card')).toHaveLength(reasons.length);
  });

  it('shows a failure as an error message', async () => {
    whyDuplicates.mockRejectedValueOnce(new Error('unknown connection'));
    await askWhy('SELECT 1');
    await vi.waitFor(() => expect(useToastStore().toasts[0]).toMatchObject({ message: 'unknown connection' }));
    expect(document.querySelector('.modal-panel')).toBeNull();
  });
});
