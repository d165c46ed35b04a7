import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { nextTick, ref } from 'vue';
import TablePicker, { type PickerOption } from './TablePicker.vue';

const kFew: PickerOption[] = [
  { value: 'o', label: 'public.orders' },
  { value: 'i', label: 'public.order_items' },
  { value: 'c', label: 'sales.customers' },
];

let mounted: VueWrapper | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

function picker(options: readonly PickerOption[], initial = '') {
  const chosen = ref(initial);
  const wrapper = mount(TablePicker, {
    props: {
      options,
      label: 'From',
      modelValue: chosen.value,
      'onUpdate:modelValue': async (next: string) => {
        chosen.value = next;
        await wrapper.setProps({ modelValue: next });
      },
    },
    attachTo: document.body,
  });
  mounted = wrapper;
  const input = wrapper.get('input');
  const labels = () => wrapper.findAll('[role="option"]').map((option) => option.text());
  const activeLabel = () => {
    const id = input.attributes('aria-activedescendant');
    return id ? wrapper.get(`[id="${id}"]`).text() : null;
  };
  const press = (key: string) => input.trigger('keydown', { key });
  return { wrapper, input, chosen, labels, activeLabel, press };
}

describe('TablePicker', () => {
  it('opens on a click, not on the focus alone, as a listbox tied to its field, and shows the chosen name when closed', async () => {
    const { wrapper, input, labels } = picker(kFew, 'c');
    expect(input.element.value).toBe('sales.customers');
    expect(input.attributes('title')).toBe('sales.customers');
    expect(input.attributes('aria-expanded')).toBe('false');
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false);
    await input.trigger('focus');
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false);
    await input.trigger('click');
    const list = wrapper.get('[role="listbox"]');
    expect(input.attributes('aria-expanded')).toBe('true');
    expect(input.attributes('aria-controls')).toBe(list.attributes('id'));
    expect(labels()).toEqual(kFew.map((option) => option.label));
    expect(wrapper.get('[aria-selected="true"]').text()).toBe('sales.customers');
    // The field empties for typing; the chosen name stays in view as its placeholder.
    expect(input.element.value).toBe('');
    expect(input.attributes('placeholder')).toBe('sales.customers');
  });

  it.each([
    ['ORDER', ['public.orders', 'public.order_items']],
    ['  items ', ['public.order_items']],
    ['sales.', ['sales.customers']],
    ['nothing', []],
  ])('typing %j narrows the list to the names holding it', async (typed, expected) => {
    const { wrapper, input, labels, activeLabel } = picker(kFew);
    await input.trigger('click');
    await input.setValue(typed);
    expect(labels()).toEqual(expected);
    expect(activeLabel()).toBe(expected[0] ?? null);
    expect(wrapper.find('.tp-empty').exists()).toBe(expected.length === 0);
  });

  it('moves with the arrows, picks with Enter, and clicks pick too', async () => {
    const { input, chosen, activeLabel, press, wrapper } = picker(kFew, 'o');
    await press('ArrowDown'); // opens, on the chosen one
    expect(activeLabel()).toBe('public.orders');
    await press('ArrowDown');
    await press('ArrowDown');
    await press('ArrowDown'); // stays on the last
    expect(activeLabel()).toBe('sales.customers');
    await press('ArrowUp');
    await press('Enter');
    expect(chosen.value).toBe('i');
    expect(input.attributes('aria-expanded')).toBe('false');
    expect(input.element.value).toBe('public.order_items');
    await input.trigger('click');
    await wrapper.findAll('[role="option"]')[2]!.trigger('click');
    expect(chosen.value).toBe('c');
  });

  it('closes the list on Escape without a change, and lets Escape through once closed', async () => {
    const { wrapper, input, chosen, press } = picker(kFew, 'o');
    const reached: string[] = [];
    wrapper.element.parentElement!.addEventListener('keydown', (event: KeyboardEvent) => reached.push(event.key));
    await input.trigger('click');
    await input.setValue('cust');
    await press('Escape');
    expect(input.attributes('aria-expanded')).toBe('false');
    expect(chosen.value).toBe('o');
    expect(input.element.value).toBe('public.orders');
    await press('Escape');
    expect(reached).toEqual(['Escape']);
  });

  it('keys still work on names that arrive after the list opened', async () => {
    const { wrapper, input, chosen, activeLabel, press } = picker([], 'c');
    await input.trigger('click');
    expect(wrapper.get('.tp-empty').text()).toBe('Nothing matches.');
    await wrapper.setProps({ options: kFew });
    expect(activeLabel()).toBe('sales.customers');
    await input.setValue('order');
    await wrapper.setProps({ options: [...kFew, { value: 'a', label: 'archive.orders' }] });
    expect(activeLabel()).toBe('public.orders');
    await press('Enter');
    expect(chosen.value).toBe('o');
  });

  it('closes when the focus leaves it', async () => {
    const { wrapper, input } = picker(kFew);
    await input.trigger('click');
    await wrapper.get('.table-picker').trigger('focusout');
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false);
  });

  it('draws only the rows in view of 10,000, each with its whole name as tooltip, and scrolls to the active one', async () => {
    const many = Array.from({ length: 10_000 }, (_, index) => ({
      value: `t${index}`,
      label: `s.table_${String(index).padStart(5, '0')}`,
    }));
    const { wrapper, input, labels, activeLabel, press } = picker(many, 't5000');
    await input.trigger('click');
    await nextTick();
    const options = wrapper.findAll('[role="option"]');
    expect(options.length).toBeLessThan(40);
    expect(options.every((option) => option.attributes('title') === option.text())).toBe(true);
    expect(options[0]!.attributes('aria-setsize')).toBe('10000');
    expect(labels()).toContain('s.table_05000');
    expect(activeLabel()).toBe('s.table_05000');
    const list = wrapper.get('[role="listbox"]').element as HTMLElement;
    expect(list.scrollTop).toBeGreaterThan(0);
    await press('PageDown');
    await nextTick();
    expect(activeLabel()).toBe('s.table_05007');
    await input.setValue('table_09999');
    expect(labels()).toEqual(['s.table_09999']);
  });
});
