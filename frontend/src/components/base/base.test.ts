import { DOMWrapper, mount } from '@vue/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ref } from 'vue';
import BaseButton from './BaseButton.vue';
import CheckBox from './CheckBox.vue';
import DataTable from './DataTable.vue';
import DateField from './DateField.vue';
import FormRow from './FormRow.vue';
import IconButton from './IconButton.vue';
import DisclosureButton from './DisclosureButton.vue';
import LinkButton from './LinkButton.vue';
import ListRow from './ListRow.vue';
import MenuItem from './MenuItem.vue';
import InlineConfirm from './InlineConfirm.vue';
import NumberField from './NumberField.vue';
import { numberOrNull } from './numberText';
import PreviewButton from './PreviewButton.vue';
import ProgressBar from './ProgressBar.vue';
import RadioGroup from './RadioGroup.vue';
import SearchField from './SearchField.vue';
import SelectField from './SelectField.vue';
import SwitchRow from './SwitchRow.vue';
import TabStrip from './TabStrip.vue';
import TextArea from './TextArea.vue';
import TextField from './TextField.vue';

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

  const choices = [
    { value: 'text', label: 'Text' },
    { value: 'hex', label: 'Hex', disabled: true, attrs: { 'data-test': 'view-hex' } },
    { value: 'base64', label: 'Base64', dim: true },
  ] as const;

  it('presses the chosen button, passes on every click but a disabled one, and marks each with its value', async () => {
    const picked: string[] = [];
    const row = mount(TabStrip, {
      props: {
        modelValue: 'text',
        options: choices,
        label: 'View',
        dataKey: 'view',
        'onUpdate:modelValue': (next: string) => picked.push(next),
      },
    });
    const buttons = row.findAll('button');
    expect(buttons.map((button) => button.attributes('aria-pressed'))).toEqual(['true', 'false', 'false']);
    expect(buttons.map((button) => button.attributes('data-view'))).toEqual(['text', 'hex', 'base64']);
    expect(buttons[1]!.attributes('data-test')).toBe('view-hex');
    expect(buttons[2]!.classes('dim')).toBe(true);
    for (const button of buttons) await button.trigger('click');
    expect(picked).toEqual(['text', 'base64']);
    expect(row.get('[role="group"]').attributes('aria-label')).toBe('View');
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
    const changes: unknown[] = [];
    const wrapper = mount(CheckBox, {
      attachTo: document.body,
      props: {
        label: 'include drops',
        modelValue: false,
        'onUpdate:modelValue': (next: unknown) => changes.push(next),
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

  it('stands as the box alone in a table row, named on the box itself', async () => {
    const changes: unknown[] = [];
    const wrapper = mount(CheckBox, {
      props: { modelValue: false, ariaLabel: 'Key', 'onUpdate:modelValue': (next: unknown) => changes.push(next) },
    });
    expect(wrapper.find('span').exists()).toBe(false);
    expect(wrapper.get('input').attributes('aria-label')).toBe('Key');
    expect(wrapper.get('label').attributes('aria-label')).toBeUndefined();
    await wrapper.get('input').setValue(true);
    expect(changes).toEqual([true]);
  });

  it('puts its marks on the box, where a test reads whether it is ticked', () => {
    const wrapper = mount(CheckBox, { props: { modelValue: true, boxAttrs: { 'data-key': 'id' } } });
    expect(wrapper.get('input').attributes('data-key')).toBe('id');
    expect(wrapper.get('label').attributes('data-key')).toBeUndefined();
  });

  it('in a group bound to one list, adds and removes only its own value', async () => {
    const chosen = ref(['SELECT']);
    const wrapper = mount({
      components: { CheckBox },
      setup: () => ({ chosen }),
      template: `<div><CheckBox v-for="p in ['SELECT', 'INSERT']" :key="p" v-model="chosen" :value="p" :label="p" /></div>`,
    });
    const [select, insert] = wrapper.findAll('input');
    expect([select!.element.checked, insert!.element.checked]).toEqual([true, false]);
    await insert!.setValue(true);
    expect(chosen.value).toEqual(['SELECT', 'INSERT']);
    await select!.setValue(false);
    expect(chosen.value).toEqual(['INSERT']);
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

describe('BaseButton', () => {
  it('never submits the form around it unless it is the submit button', async () => {
    let submits = 0;
    const form = (type?: 'submit') =>
      mount(
        {
          components: { BaseButton },
          setup: () => ({ type, submit: () => submits++ }),
          template:
            '<form @submit.prevent="submit"><BaseButton :type="type" variant="primary">Save</BaseButton></form>',
        },
        { attachTo: document.body },
      );
    const plain = form();
    (plain.get('button').element as HTMLButtonElement).click();
    expect(submits).toBe(0);
    plain.unmount();
    const submit = form('submit');
    (submit.get('button').element as HTMLButtonElement).click();
    expect(submits).toBe(1);
    submit.unmount();
  });
});

describe('PreviewButton', () => {
  it('opens on its one button; what the preview holds takes no click and no focus', async () => {
    const wrapper = mount(PreviewButton, {
      props: { label: 'Read it full screen' },
      slots: { default: '<p>Top of it <a href="https://example.com">a link</a></p>' },
    });
    const buttons = wrapper.findAll('button');
    expect(buttons.map((button) => button.attributes('aria-label'))).toEqual(['Read it full screen']);
    expect(wrapper.get('a').element.closest('[inert]')).not.toBeNull();
    await buttons[0]!.trigger('click');
    expect(wrapper.emitted('open')).toHaveLength(1);
  });
});

describe('LinkButton', () => {
  it('takes a click without submitting the form around it', async () => {
    let submits = 0;
    let clicks = 0;
    const wrapper = mount(
      {
        components: { LinkButton },
        setup: () => ({ submit: () => submits++, click: () => clicks++ }),
        template: '<form @submit.prevent="submit"><LinkButton @click="click">dismiss</LinkButton></form>',
      },
      { attachTo: document.body },
    );
    (wrapper.get('button').element as HTMLButtonElement).click();
    expect([clicks, submits]).toEqual([1, 0]);
    wrapper.unmount();
  });
});

describe('MenuItem', () => {
  it('is a menu item that submits no form, passes a click on unless disabled, and marks a dangerous one', async () => {
    let submits = 0;
    const picked: string[] = [];
    const wrapper = mount(
      {
        components: { MenuItem },
        setup: () => ({ submit: () => submits++, pick: (what: string) => picked.push(what) }),
        template: `<form @submit.prevent="submit"><div role="menu">
          <MenuItem @click="pick('open')">Open</MenuItem>
          <MenuItem disabled @click="pick('split')">Split</MenuItem>
          <MenuItem danger @click="pick('drop')">Drop</MenuItem>
        </div></form>`,
      },
      { attachTo: document.body },
    );
    const items = wrapper.findAll('[role="menuitem"]');
    expect(items.map((item) => item.text())).toEqual(['Open', 'Split', 'Drop']);
    for (const item of items) (item.element as HTMLButtonElement).click();
    expect([picked, submits]).toEqual([['open', 'drop'], 0]);
    expect(items.map((item) => item.classes('danger'))).toEqual([false, false, true]);
    wrapper.unmount();
  });
});

describe('ListRow', () => {
  it('is one button that submits no form, its second line only where one is given, the chosen row marked', () => {
    let submits = 0;
    const picked: string[] = [];
    const wrapper = mount(
      {
        components: { ListRow },
        setup: () => ({ submit: () => submits++, pick: (what: string) => picked.push(what) }),
        template: `<form @submit.prevent="submit">
          <ListRow data-row="a" @click="pick('a')"><template #lead><i>·</i></template>alpha<template #trail><b>3</b></template></ListRow>
          <ListRow data-row="b" secondary="2 rows · 4 ms" selected @click="pick('b')">beta</ListRow>
          <ListRow data-row="c" @click="pick('c')">gamma<template #secondary><em>failed</em></template></ListRow>
        </form>`,
      },
      { attachTo: document.body },
    );
    const rows = wrapper.findAll('button.list-row');
    for (const row of rows) (row.element as HTMLButtonElement).click();
    expect([picked, submits]).toEqual([['a', 'b', 'c'], 0]);
    expect(
      rows.map((row) => row.find('.list-row-secondary').exists() && row.get('.list-row-secondary').text()),
    ).toEqual([false, '2 rows · 4 ms', 'failed']);
    expect(rows.map((row) => [row.classes('two-lines'), row.classes('selected')])).toEqual([
      [false, false],
      [true, true],
      [true, false],
    ]);
    expect(rows[0]!.text()).toBe('·alpha3');
    wrapper.unmount();
  });
});

describe('DisclosureButton', () => {
  it('tells assistive technology whether its part is open, its caret following', async () => {
    const wrapper = mount(
      {
        components: { DisclosureButton },
        setup: () => ({ open: ref(false) }),
        template: `<div><DisclosureButton :expanded="open" caret @click="open = !open">Step 1</DisclosureButton><pre v-if="open">SQL</pre></div>`,
      },
      { attachTo: document.body },
    );
    const head = wrapper.get('button.disclosure');
    const state = () => [
      head.attributes('aria-expanded'),
      head.get('.disclosure-caret').text(),
      wrapper.find('pre').exists(),
    ];
    expect(state()).toEqual(['false', '▸', false]);
    await head.trigger('click');
    expect(state()).toEqual(['true', '▾', true]);
    expect(head.attributes('type')).toBe('button');
    expect(
      mount(DisclosureButton, { props: { expanded: true } })
        .find('.disclosure-caret')
        .exists(),
    ).toBe(false);
    wrapper.unmount();
  });
});

describe('IconButton', () => {
  it('names itself for assistive technology and on hover, the hover text longer where given', () => {
    const named = mount(IconButton, { props: { icon: 'x', label: 'Close' } }).get('button');
    expect([named.attributes('aria-label'), named.attributes('title')]).toEqual(['Close', 'Close']);
    const explained = mount(IconButton, { props: { icon: 'x', label: 'Close', tooltip: 'Close the panel' } });
    expect(explained.get('button').attributes('title')).toBe('Close the panel');
  });

  // A chip's × is a small one; a size given wins over either default.
  it.each([
    [{}, false, '14'],
    [{ small: true }, true, '11'],
    [{ small: true, size: 13 }, true, '13'],
  ])('with %o is small: %s, its icon %s px', (extra, small, size) => {
    const button = mount(IconButton, { props: { icon: 'x', label: 'Take out', ...extra } }).get('button');
    expect([button.classes('icon-btn-sm'), button.get('svg').attributes('width')]).toEqual([small, size]);
  });
});

describe('RadioGroup', () => {
  const options = [
    { value: 'insert', label: 'Insert' },
    { value: 'upsert', label: 'Update', disabled: true },
    { value: 'truncate', label: 'Empty first' },
  ];

  function group(value: string, disabled = false) {
    const chosen: string[] = [];
    const wrapper = mount(RadioGroup, {
      attachTo: document.body,
      props: {
        legend: 'Rows',
        options,
        dataKey: 'mode',
        disabled,
        modelValue: value,
        'onUpdate:modelValue': (next: string) => chosen.push(next),
      },
    });
    return { wrapper, chosen };
  }

  it.each([
    ['insert', 'ArrowDown', 'truncate'],
    ['truncate', 'ArrowRight', 'insert'],
    ['insert', 'ArrowUp', 'truncate'],
    ['truncate', 'ArrowLeft', 'insert'],
  ])('moves from %s on %s to %s, over a choice that cannot be taken', async (from, key, to) => {
    const { wrapper, chosen } = group(from);
    await wrapper.get(`input[data-mode="${from}"]`).trigger('keydown', { key });
    expect(chosen).toEqual([to]);
    expect(document.activeElement).toBe(wrapper.get(`input[data-mode="${to}"]`).element);
    wrapper.unmount();
  });

  it('takes a click, shares one name among its buttons, and does nothing by keys while disabled', async () => {
    const { wrapper, chosen } = group('insert');
    await wrapper.get('input[data-mode="truncate"]').setValue(true);
    expect(chosen).toEqual(['truncate']);
    expect(new Set(wrapper.findAll('input').map((input) => input.attributes('name'))).size).toBe(1);
    wrapper.unmount();
    const locked = group('insert', true);
    await locked.wrapper.get('input[data-mode="insert"]').trigger('keydown', { key: 'ArrowDown' });
    expect(locked.chosen).toEqual([]);
    expect(locked.wrapper.get('fieldset').attributes('disabled')).toBeDefined();
    locked.wrapper.unmount();
  });
});

describe('fields', () => {
  it.each([
    ['', null],
    ['  ', null],
    ['5432', 5432],
    ['1.5', 1.5],
    ['1e400', null],
  ])('reads the number text %j as %s', (text, value) => {
    expect(numberOrNull(text)).toBe(value);
  });

  it('give their value as typed: a number field empties to null, not 0', async () => {
    const values: (number | null | undefined)[] = [];
    const port = mount(NumberField, {
      props: { modelValue: 5432, 'onUpdate:modelValue': (next: number | null | undefined) => values.push(next) },
    });
    expect(port.get('input').element.value).toBe('5432');
    await port.get('input').setValue('');
    expect(values).toEqual([null]);

    const texts: (string | null | undefined)[] = [];
    const name = mount(TextField, {
      props: {
        modelValue: 'a',
        invalid: true,
        'onUpdate:modelValue': (next: string | null | undefined) => texts.push(next),
      },
    });
    await name.get('input').setValue('ab');
    expect(texts).toEqual(['ab']);
    expect(name.get('input').attributes('aria-invalid')).toBe('true');
  });

  it('pass a lazy text on only when it is committed', async () => {
    const texts: (string | null | undefined)[] = [];
    const field = mount(TextField, {
      props: {
        lazy: true,
        modelValue: '30',
        'onUpdate:modelValue': (next: string | null | undefined) => texts.push(next),
      },
    });
    const input = field.get('input');
    (input.element as HTMLInputElement).value = '45';
    await input.trigger('input');
    expect(texts).toEqual([]);
    await input.trigger('change');
    expect(texts).toEqual(['45']);
  });

  it('pass several lines both ways in a text area, a missing text shown empty', async () => {
    const texts: (string | null | undefined)[] = [];
    const area = mount(TextArea, {
      props: {
        modelValue: null,
        prose: true,
        'onUpdate:modelValue': (next: string | null | undefined) => texts.push(next),
      },
    });
    expect((area.get('textarea').element as HTMLTextAreaElement).value).toBe('');
    expect(area.get('textarea').classes('prose')).toBe(true);
    await area.get('textarea').setValue('one\ntwo');
    expect(texts).toEqual(['one\ntwo']);
  });

  // The page of the tests lays nothing out: here a line of text is 20 pixels high.
  it('fit a growing text area to its text, from outside too, up to its height', async () => {
    const lines = vi.spyOn(HTMLTextAreaElement.prototype, 'scrollHeight', 'get').mockImplementation(function (
      this: HTMLTextAreaElement,
    ) {
      return this.value.split('\n').length * 20;
    });
    const area = mount(TextArea, { props: { modelValue: 'a', grow: 100 } });
    const height = () => (area.get('textarea').element as HTMLTextAreaElement).style.height;
    expect(height()).toBe('20px');
    await area.get('textarea').setValue('a\nb\nc');
    await area.setProps({ modelValue: 'a\nb\nc' });
    expect(height()).toBe('60px');
    await area.setProps({ modelValue: 'a\n'.repeat(12) });
    expect(height()).toBe('100px');
    await area.setProps({ modelValue: '' });
    expect(height()).toBe('20px');
    lines.mockRestore();
  });

  it('keeps its height to the page without grow, and takes focus when asked', () => {
    const area = mount(TextArea, { props: { modelValue: 'a\nb' }, attachTo: document.body });
    const element = area.get('textarea').element as HTMLTextAreaElement;
    expect(element.style.height).toBe('');
    (area.vm as unknown as { focus(): void }).focus();
    expect(document.activeElement).toBe(element);
    area.unmount();
  });

  it('choose in a select, whose placeholder cannot be chosen', async () => {
    const chosen: string[] = [];
    const select = mount(SelectField, {
      props: {
        options: [
          { value: 'a', label: 'Alpha' },
          { value: 'b', label: 'Beta' },
        ],
        placeholder: 'Choose one',
        modelValue: '',
        'onUpdate:modelValue': (next: string) => chosen.push(next),
      },
    });
    expect(select.get('option[value=""]').attributes('disabled')).toBeDefined();
    await select.get('select').setValue('b');
    expect(chosen).toEqual(['b']);
  });

  it('draws a dense select at a toolbar size, and a plain one at the form size', async () => {
    const select = mount(SelectField, { props: { modelValue: 'a', options: [{ value: 'a', label: 'Alpha' }] } });
    expect(select.get('select').classes()).toEqual(['select']);
    await select.setProps({ dense: true });
    expect(select.get('select').classes()).toEqual(['select', 'dense']);
  });

  it('draws a dense text field at the size of a filter chip, lazy or not', () => {
    for (const lazy of [false, true]) {
      const field = mount(TextField, { props: { modelValue: '', lazy, dense: true } });
      expect(field.get('input').classes()).toEqual(['input', 'input-dense']);
    }
    expect(
      mount(TextField, { props: { modelValue: '' } })
        .get('input')
        .classes(),
    ).toEqual(['input']);
  });

  // A search box or a console holds its text field by a ref and focuses it when its view opens, lazy or not.
  it('focuses its text field when asked', () => {
    for (const lazy of [false, true]) {
      const field = mount(TextField, { props: { modelValue: '', lazy }, attachTo: document.body });
      (field.vm as unknown as { focus(): void }).focus();
      expect(document.activeElement).toBe(field.get('input').element);
      field.unmount();
    }
  });

  // A cell's editor or a filter chip holds the select by a ref and focuses it when it opens.
  it('focuses its select when asked', () => {
    const select = mount(SelectField, { props: { modelValue: 'a', options: [] }, attachTo: document.body });
    (select.vm as unknown as { focus(): void }).focus();
    expect(document.activeElement).toBe(select.get('select').element);
    select.unmount();
  });

  // The page's theme draws these forms of control; the browser draws any other (see checkThemedControls).
  it.each([
    ['TextField', () => mount(TextField, { props: { modelValue: '' } })],
    ['NumberField', () => mount(NumberField, { props: { modelValue: null } })],
    ['SelectField', () => mount(SelectField, { props: { modelValue: '', options: [] } })],
    [
      'RadioGroup',
      () => mount(RadioGroup, { props: { legend: 'L', options: [{ value: 'a', label: 'A' }], modelValue: 'a' } }),
    ],
    ['CheckBox', () => mount(CheckBox, { props: { modelValue: false } })],
    ['DateField', () => mount(DateField, { props: { label: 'From', modelValue: '' } })],
    ['TextArea', () => mount(TextArea, { props: { modelValue: '' } })],
  ])('%s draws its control with the theme', (_, make) => {
    const controls = make().findAll('input, select, textarea');
    expect(controls.length).toBeGreaterThan(0);
    const themed = (control: DOMWrapper<Element>) =>
      control.classes('select') ||
      control.classes('input') ||
      control.classes('textarea') ||
      ['checkbox', 'radio'].includes(control.attributes('type') ?? '');
    expect(controls.filter((control) => !themed(control)).map((control) => control.html())).toEqual([]);
  });
});

describe('SearchField', () => {
  // The holder dresses the frame and marks, keys and names the input: each must land where it serves.
  it("puts its icon and text in one frame, the holder's class on the frame and the rest on the input", async () => {
    const text = ref('or');
    const keys: string[] = [];
    const wrapper = mount(
      {
        components: { SearchField },
        setup: () => ({ text, key: (what: string) => keys.push(what) }),
        template: `<SearchField ref="box" v-model="text" class="filter-box" icon="filter" label="Filter tables"
          placeholder="Filter tables" data-testid="filter" title="Filter tables (Ctrl+K)" @keydown.escape="key('escape')">
          <span class="kbd">Ctrl+K</span></SearchField>`,
      },
      { attachTo: document.body },
    );
    const frame = wrapper.get('.panel-search');
    const input = frame.get('input');
    expect(frame.classes()).toContain('filter-box');
    expect(frame.find('svg').exists() && frame.find('.kbd').exists()).toBe(true);
    expect([input.classes('filter-box'), input.attributes('type'), input.attributes('aria-label')]).toEqual([
      false,
      'search',
      'Filter tables',
    ]);
    expect([input.attributes('data-testid'), input.attributes('title'), frame.attributes('data-testid')]).toEqual([
      'filter',
      'Filter tables (Ctrl+K)',
      undefined,
    ]);
    expect((input.element as HTMLInputElement).value).toBe('or');
    await input.setValue('orders');
    await input.trigger('keydown', { key: 'Escape' });
    expect([text.value, keys]).toEqual(['orders', ['escape']]);
    (wrapper.vm.$refs.box as { focus(): void }).focus();
    expect(document.activeElement).toBe(input.element);
    wrapper.unmount();
  });
});

describe('FormRow', () => {
  it('ties its label to the control and shows the error in place of the hint', async () => {
    const row = mount(FormRow, {
      props: { label: 'Port', for: 'form-port', note: 'optional', hint: 'The server default is 5432.' },
      slots: { default: '<input id="form-port" />' },
    });
    expect(row.get('label').attributes('for')).toBe('form-port');
    expect(row.get('label').text()).toBe('Port · optional');
    expect(row.get('.hint').text()).toBe('The server default is 5432.');
    await row.setProps({ error: 'Port must be 1–65535.' });
    expect(row.get('.field-error').text()).toBe('Port must be 1–65535.');
    expect(row.find('.hint').exists()).toBe(false);
  });
});

describe('DataTable', () => {
  const columns = [
    { key: 'query', label: 'statement' },
    { key: 'totalMs', label: 'total', sortable: true, title: 'Time spent' },
    { key: 'calls', label: 'calls', sortable: true },
  ];

  it('sorts by a heading it may sort by, and marks the one it sorts by', async () => {
    const sorted: (string | null)[] = [];
    const table = mount(DataTable, {
      props: { columns, sort: 'totalMs', 'onUpdate:sort': (next: string | null) => sorted.push(next) },
      slots: { default: '<tr><td>select 1</td><td>3 ms</td><td>2</td></tr>' },
    });
    const headings = table.findAll('th');
    expect(headings.map((heading) => heading.text())).toEqual(['statement', 'total ↓', 'calls']);
    expect(headings.map((heading) => heading.attributes('aria-sort'))).toEqual([undefined, 'descending', undefined]);
    expect(headings[0]!.find('button').exists()).toBe(false);
    await headings[2]!.get('button').trigger('click');
    expect(sorted).toEqual(['calls']);
    expect(headings[1]!.get('button').attributes('title')).toBe('Time spent — sort by it');
  });

  it('sets a column of numbers right and explains a plain heading on hover, the sortable one on its button', () => {
    const table = mount(DataTable, {
      props: { columns: [...columns, { key: 'rows', label: 'rows', numeric: true, title: 'Rows read' }] },
    });
    const headings = table.findAll('th');
    expect(headings.map((heading) => heading.classes('numeric'))).toEqual([false, false, false, true]);
    expect(headings.map((heading) => heading.attributes('title'))).toEqual([
      undefined,
      undefined,
      undefined,
      'Rows read',
    ]);
  });

  it('shows its empty state in place of the table', () => {
    const table = mount(DataTable, { props: { columns, empty: true, emptyText: 'No statements yet.' } });
    expect(table.find('table').exists()).toBe(false);
    expect(table.text()).toBe('No statements yet.');
  });
});

describe('InlineConfirm', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  it('waits on Cancel, answers Escape with cancel and the action with confirm', async () => {
    const said: string[] = [];
    const ask = mount(InlineConfirm, {
      attachTo: document.body,
      props: {
        question: 'Delete?',
        action: 'Delete',
        onConfirm: () => said.push('confirm'),
        onCancel: () => said.push('cancel'),
      },
    });
    expect(document.activeElement?.textContent).toBe('Cancel');
    await ask.get('[role="group"]').trigger('keydown', { key: 'Escape' });
    await ask.get('.btn-danger').trigger('click');
    expect(said).toEqual(['cancel', 'confirm']);
  });
});
