import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import { ref } from 'vue';
import SwitchRow from './SwitchRow.vue';
import TabStrip from './TabStrip.vue';

describe('SwitchRow', () => {
  it('flips its value on a click and shows its state to assistive technology', async () => {
    const on = ref(false);
    const wrapper = mount(SwitchRow, {
      props: {
        title: 'Restore',
        hint: 'Reopen tabs.',
        modelValue: on.value,
        'onUpdate:modelValue': (next: boolean) => (on.value = next),
      },
    });
    const toggle = wrapper.get('button[role="switch"]');
    expect(toggle.attributes('aria-checked')).toBe('false');
    expect(toggle.attributes('aria-label')).toBe('Restore');
    expect(wrapper.get('.hint').text()).toBe('Reopen tabs.');
    await toggle.trigger('click');
    expect(on.value).toBe(true);
    await wrapper.setProps({ modelValue: true });
    expect(toggle.attributes('aria-checked')).toBe('true');
  });

  it('does nothing while disabled, and draws no hint without one', async () => {
    const changes: boolean[] = [];
    const wrapper = mount(SwitchRow, {
      props: {
        title: 'Locked',
        disabled: true,
        modelValue: true,
        'onUpdate:modelValue': (next: boolean) => changes.push(next),
      },
    });
    await wrapper.get('button[role="switch"]').trigger('click');
    expect(changes).toEqual([]);
    expect(wrapper.find('.hint').exists()).toBe(false);
  });
});

describe('TabStrip', () => {
  const options = [
    { value: 'up', label: 'Migration' },
    { value: 'down', label: 'Down script' },
    { value: 'one', label: 'One role', disabled: true },
  ] as const;

  it('presses the chosen view and chooses another on a click, never a disabled one', async () => {
    const chosen: string[] = [];
    const wrapper = mount(TabStrip, {
      props: { options, modelValue: 'up', 'onUpdate:modelValue': (next: string) => chosen.push(next) },
    });
    const pressed = () => wrapper.findAll('button').map((button) => button.attributes('aria-pressed'));
    expect(pressed()).toEqual(['true', 'false', 'false']);
    await wrapper.get('[data-tab="down"]').trigger('click');
    await wrapper.get('[data-tab="one"]').trigger('click');
    expect(chosen).toEqual(['down']);
  });
});
