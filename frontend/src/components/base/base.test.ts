import { DOMWrapper, mount } from '@vue/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { ref } from 'vue';
import CheckBox from './CheckBox.vue';
import DateField from './DateField.vue';
import ProgressBar from './ProgressBar.vue';
import SwitchRow from './SwitchRow.vue';
import TabStrip from './TabStrip.vue';

describe('SwitchRow', () => {
  it('flips its value on a click and shows its state to assistive technology', async () => {
    const on = ref(false);
    const wrapper = mount(SwitchRow, {
      props: {
        title: 'Restore',
        hint: 'Reopen tabs.',
        setting: 'restoreSession',
        modelValue: on.value,
        'onUpdate:modelValue': (next: boolean) => (on.value = next),
      },
    });
    const toggle = wrapper.get('button[role="switch"]');
    expect(toggle.attributes('aria-checked')).toBe('false');
    expect(toggle.attributes('aria-label')).toBe('Restore');
    expect(toggle.attributes('data-setting')).toBe('restoreSession');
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

describe('DateField', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  function field(day = '') {
    const state = { day, invalid: false };
    const wrapper = mount(DateField, {
      attachTo: document.body,
      props: {
        label: 'From',
        modelValue: day,
        'onUpdate:modelValue': (next: string) => (state.day = next),
        'onUpdate:invalid': (next: boolean) => (state.invalid = next),
      },
    });
    return { wrapper, state };
  }
  // The calendar is put under the page's body, outside the mounted wrapper.
  const inCalendar = (css: string) => new DOMWrapper(document.querySelector(`[data-testid="calendar"] ${css}`));

  it.each([
    ['2026-03-01', '2026-03-01', false],
    [' 2026-03-01 ', '2026-03-01', false],
    ['2026-02-30', '', true],
    ['03/01/2026', '', true],
    ['', '', false],
  ])('takes %j as the day %j (invalid: %s)', async (typed, day, invalid) => {
    const { wrapper, state } = field('2026-01-01');
    await wrapper.get('input').setValue(typed);
    expect(state).toEqual({ day, invalid });
    expect(wrapper.get('input').attributes('aria-invalid')).toBe(String(invalid));
  });

  it('picks a day in the calendar by keys from the day it holds, and gives the focus back', async () => {
    const { wrapper, state } = field('2026-01-30');
    await wrapper.get('.date-open').trigger('click');
    await new Promise((resolve) => setTimeout(resolve));
    expect(document.activeElement?.getAttribute('data-day')).toBe('2026-01-30');
    for (const key of ['ArrowRight', 'ArrowRight', 'ArrowDown', 'PageDown']) {
      await new DOMWrapper(document.activeElement!).trigger('keydown', { key });
      await new Promise((resolve) => setTimeout(resolve));
    }
    // 1 February, a week on, then the same day of March.
    expect(inCalendar('.calendar-title').text()).toBe('March 2026');
    expect(document.activeElement?.getAttribute('data-day')).toBe('2026-03-08');
    await new DOMWrapper(document.activeElement!).trigger('click');
    expect(state.day).toBe('2026-03-08');
    expect(document.querySelector('[data-testid="calendar"]')).toBeNull();
    expect(document.activeElement).toBe(wrapper.get('.date-open').element);
  });

  it('clears the day from the calendar', async () => {
    const { wrapper, state } = field('2026-01-30');
    await wrapper.get('.date-open').trigger('click');
    const clear = [...document.querySelectorAll('[data-testid="calendar"] .calendar-foot button')].find(
      (button) => button.textContent?.trim() === 'Clear',
    );
    await new DOMWrapper(clear!).trigger('click');
    expect(state.day).toBe('');
    expect(wrapper.get('input').element.value).toBe('');
  });
});

describe('CheckBox', () => {
  it('ticks from a click on its text, and not while disabled', async () => {
    const changes: boolean[] = [];
    const wrapper = mount(CheckBox, {
      attachTo: document.body,
      props: {
        label: 'include drops',
        modelValue: false,
        'onUpdate:modelValue': (next: boolean) => changes.push(next),
      },
    });
    expect(wrapper.get('span').text()).toBe('include drops');
    (wrapper.get('span').element as HTMLElement).click();
    await wrapper.vm.$nextTick();
    expect(changes).toEqual([true]);
    await wrapper.setProps({ disabled: true, modelValue: true });
    (wrapper.get('span').element as HTMLElement).click();
    await wrapper.vm.$nextTick();
    expect(changes).toEqual([true]);
    expect(wrapper.get('input').element.checked).toBe(true);
  });
});

describe('ProgressBar', () => {
  it.each([
    [42, '42', '42%', false],
    [0, '0', '0%', false],
    [null, undefined, '30%', true],
  ])('shows %s percent to the eye and to assistive technology', (percent, now, width, unknown) => {
    const wrapper = mount(ProgressBar, { props: { percent, label: 'Import' } });
    const bar = wrapper.get('[role="progressbar"]');
    expect(bar.attributes('aria-valuenow')).toBe(now);
    expect(bar.attributes('aria-label')).toBe('Import');
    expect(bar.classes('unknown')).toBe(unknown);
    expect(wrapper.get('.progress-fill').attributes('style')).toContain(`width: ${width}`);
  });
});
