import { DOMWrapper, flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, reactive } from 'vue';
import { ChangesetModel } from '../../lib/changeset';
import type { ColumnBrief } from '../../lib/gridColumns';
import { useSettingsStore } from '../../stores/settings';
import ResultGrid from './ResultGrid.vue';

function wideResult(rowCount: number, columnCount: number): { columns: ColumnBrief[]; rows: unknown[][] } {
  const columns = Array.from({ length: columnCount }, (_, index) => ({ name: `c${index}`, dataType: 'int4' }));
  const rows = Array.from({ length: rowCount }, (_, row) =>
    Array.from({ length: columnCount }, (_, col) => row * 1000 + col),
  );
  return { columns, rows };
}

function mountGrid(props: Record<string, unknown>): VueWrapper {
  return mount(ResultGrid, { props: props as never, attachTo: document.body });
}

// An editable grid whose rows are keyed by `id`, with the model that stages its edits.
function mountKeyed(props: Record<string, unknown>): { wrapper: VueWrapper; model: ChangesetModel } {
  const model = reactive(new ChangesetModel()) as ChangesetModel;
  model.setContext(['id']);
  return { wrapper: mountGrid({ ...props, editable: true, model }), model };
}

async function scrollTo(wrapper: VueWrapper, top: number, left = 0, height = 400, width = 1200): Promise<void> {
  const scroller = wrapper.find('.grid-scroller').element as HTMLElement;
  Object.defineProperty(scroller, 'clientHeight', { configurable: true, value: height });
  Object.defineProperty(scroller, 'clientWidth', { configurable: true, value: width });
  scroller.scrollTop = top;
  scroller.scrollLeft = left;
  await wrapper.find('.grid-scroller').trigger('scroll');
}

const bodyTexts = (wrapper: VueWrapper, column: string) =>
  wrapper.findAll(`tr.grid-row td[data-column="${column}"]`).map((cell) => cell.text());

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
  document.body.innerHTML = '';
});

describe('the virtual window', () => {
  it('puts only the visible cells of 10,000 rows and 200 columns in the page', async () => {
    const wrapper = mountGrid(wideResult(10_000, 200));
    // 400 px of 34 px rows: 12 visible + 10 below; 1200 px of 160 px columns: 8 + 2 beyond.
    expect(wrapper.findAll('tr.grid-row')).toHaveLength(22);
    expect(wrapper.findAll('tr.grid-row td[data-column]')).toHaveLength(22 * 10);
    expect(wrapper.findAll('thead th[data-column]')).toHaveLength(10);

    await scrollTo(wrapper, 5000 * 34, 100 * 160);
    const rows = wrapper.findAll('tr.grid-row');
    expect(rows).toHaveLength(32);
    expect(rows[0]!.attributes('data-row')).toBe('4990');
    expect(wrapper.findAll('tr.grid-row td[data-column]').length).toBeLessThanOrEqual(32 * 14);
    expect(wrapper.find('tr.grid-row td[data-column="c100"]').text()).toBe('4990100');
    const spacers = wrapper.findAll('tr.spacer').map((row) => (row.element as HTMLElement).style.height);
    expect(spacers).toEqual([`${4990 * 34}px`, `${(10_000 - 5022) * 34}px`]);
    wrapper.unmount();
  });

  it('draws only the rows in view while the scroll leaps a screen a step, and the rows around them once it stops', async () => {
    const wrapper = mountGrid(wideResult(10_000, 3));
    // The two steps come within the leap's gap however slowly this machine draws the first.
    const clock = vi.spyOn(performance, 'now').mockReturnValue(1000);
    const drawn = () => wrapper.findAll('tr.grid-row').map((row) => Number(row.attributes('data-row')));
    await scrollTo(wrapper, 2000 * 34);
    expect(drawn()).toHaveLength(32);
    await scrollTo(wrapper, 4000 * 34);
    expect(drawn()).toEqual(Array.from({ length: 12 }, (_, offset) => 4000 + offset));
    expect(wrapper.find('tr[data-row="4000"] td[data-column="c1"]').text()).toBe('4000001');
    const spacers = wrapper.findAll('tr.spacer').map((row) => (row.element as HTMLElement).style.height);
    expect(spacers).toEqual([`${4000 * 34}px`, `${(10_000 - 4012) * 34}px`]);
    clock.mockRestore();
    await new Promise((resolve) => setTimeout(resolve, 200));
    await nextTick();
    expect(drawn()[0]).toBe(3990);
    expect(drawn()).toHaveLength(32);
    wrapper.unmount();
  });

  it('draws only the columns in view while the scroll leaps, under the whole header, and takes clicks there', async () => {
    const wrapper = mountGrid(wideResult(5000, 120));
    // The two steps come within the leap's gap however slowly this machine draws the first.
    const clock = vi.spyOn(performance, 'now').mockReturnValue(1000);
    const bodyColumns = (row: number) =>
      wrapper.findAll(`tr[data-row="${row}"] td[data-column]`).map((cell) => cell.attributes('data-column'));
    const headColumns = () => wrapper.findAll('thead th[data-column]').length;
    // Scrolled to c100: 1144 px of data beside the row numbers show c100..c107; the window adds c97..c99, c108, c109.
    await scrollTo(wrapper, 2000 * 34, 100 * 160);
    expect(bodyColumns(2000)).toHaveLength(13);
    await scrollTo(wrapper, 4000 * 34, 100 * 160);
    expect(bodyColumns(4000)).toEqual(Array.from({ length: 8 }, (_, offset) => `c${100 + offset}`));
    expect(headColumns()).toBe(13);
    expect(wrapper.find('tr[data-row="4000"] td.pad').attributes('colspan')).toBe('4');
    await wrapper.find('tr[data-row="4003"] td[data-column="c103"]').trigger('click');
    expect(wrapper.find('td.cell-selected').attributes('data-column')).toBe('c103');
    clock.mockRestore();
    await new Promise((resolve) => setTimeout(resolve, 200));
    await nextTick();
    expect(bodyColumns(4000)).toHaveLength(13);
    expect(wrapper.find('td.cell-selected').attributes('data-column')).toBe('c103');
    wrapper.unmount();
  });

  it('takes the row height from the density', async () => {
    const wrapper = mountGrid(wideResult(1000, 2));
    useSettingsStore().appearance.density = 'compact';
    await nextTick();
    expect(wrapper.findAll('tr.grid-row')).toHaveLength(Math.ceil(400 / 28) + 10);
    wrapper.unmount();
  });

  it('draws streamed batches once a frame, and the last rows as soon as the stream ends', async () => {
    const { columns, rows } = wideResult(600, 2);
    const wrapper = mountGrid({ columns, rows: [], running: true });
    const count = () => wrapper.find('.grid-count').text();
    for (const end of [200, 400, 500]) await wrapper.setProps({ rows: rows.slice(0, end) });
    expect(count()).toBe('0 rows');
    await new Promise((resolve) => requestAnimationFrame(resolve));
    await nextTick();
    expect(count()).toBe('500 rows');
    await wrapper.setProps({ rows });
    await wrapper.setProps({ running: false });
    expect(count()).toBe('600 rows');
    wrapper.unmount();
  });

  it('takes a click or a double click in a window scrolled sideways as the cell under the pointer', async () => {
    const model = reactive(new ChangesetModel()) as ChangesetModel;
    model.setContext(['c0']);
    const { columns, rows } = wideResult(100, 40);
    const wrapper = mountGrid({ columns, rows, editable: true, model });
    await scrollTo(wrapper, 0, 20 * 160);
    await wrapper.find('tr[data-row="3"] td[data-column="c21"]').trigger('click');
    expect(wrapper.find('td.cell-selected').attributes('data-column')).toBe('c21');
    expect(wrapper.find('.stats-bar .stats-column').text()).toBe('c21');
    await wrapper.find('tr[data-row="4"] td[data-column="c22"]').trigger('dblclick');
    expect(wrapper.find('tr[data-row="4"] td[data-column="c22"] .inline-editor').exists()).toBe(true);
    wrapper.unmount();
  });

  it('keeps the cell being edited, and what was typed, while rows scroll past it', async () => {
    const model = reactive(new ChangesetModel()) as ChangesetModel;
    model.setContext(['c0']);
    const wrapper = mountGrid({ ...wideResult(1000, 3), editable: true, model });
    await scrollTo(wrapper, 100 * 34);
    await wrapper.find('tr[data-row="105"] td[data-column="c1"]').trigger('dblclick');
    const input = wrapper.find('tr[data-row="105"] .inline-editor input');
    await input.setValue('typed');
    await scrollTo(wrapper, 103 * 34);
    const after = wrapper.find('tr[data-row="105"] .inline-editor input');
    expect(after.element).toBe(input.element);
    expect((after.element as HTMLInputElement).value).toBe('typed');
    expect(wrapper.find('tr[data-row="106"] td[data-column="c1"]').text()).toBe('106001');
    wrapper.unmount();
  });
});

describe('exact values', () => {
  const columns = [
    { name: 'amount', dataType: 'numeric(38,10)' },
    { name: 'big', dataType: 'bigint' },
    { name: 'ubig', dataType: 'bigint unsigned' },
  ];
  const rows = [
    ['12345678901234567890.1234567891', '9007199254740993', '18446744073709551615'],
    ['-0.0000000001', '-9223372036854775808', '18446744073709551614'],
    ['0.1', 2, 0],
  ];

  it.each<[string, number | null, string[]]>([
    ['plain', null, ['12345678901234567890.1234567891', '-0.0000000001', '0.1']],
    ['grouped', null, ['12,345,678,901,234,567,890.1234567891', '-0.0000000001', '0.1']],
    ['grouped', 2, ['12,345,678,901,234,567,890.12', '0.00', '0.10']],
  ])('shows every digit (%s, %j decimals)', async (format, places, amounts) => {
    const settings = useSettingsStore();
    settings.appearance.numberFormat = format as 'plain' | 'grouped';
    const wrapper = mountGrid({ columns, rows });
    if (places !== null) {
      await wrapper.find('th[data-column="amount"] .head-menu').trigger('click');
      const button = [...document.querySelectorAll('.menu-decimals button')].find(
        (b) => b.textContent?.trim() === String(places),
      );
      (button as HTMLElement).click();
      await nextTick();
    }
    expect(bodyTexts(wrapper, 'amount')).toEqual(amounts);
    expect(bodyTexts(wrapper, 'big')).toEqual(
      format === 'grouped'
        ? ['9,007,199,254,740,993', '-9,223,372,036,854,775,808', '2']
        : ['9007199254740993', '-9223372036854775808', '2'],
    );
    wrapper.unmount();
  });

  it('sums and sorts without rounding', async () => {
    const wrapper = mountGrid({ columns, rows });
    await wrapper.find('td[data-column="ubig"]').trigger('click');
    expect(wrapper.find('.stats-sum').attributes('title')).toBe('36893488147419103229');
    await wrapper.find('th[data-column="ubig"]').trigger('click');
    expect(bodyTexts(wrapper, 'ubig')).toEqual(['0', '18446744073709551614', '18446744073709551615']);
    await wrapper.find('th[data-column="big"]').trigger('click');
    await wrapper.find('th[data-column="big"]').trigger('click');
    expect(bodyTexts(wrapper, 'big')).toEqual(['9007199254740993', '2', '-9223372036854775808']);
    wrapper.unmount();
  });
});

describe('selection and keyboard', () => {
  const data = wideResult(100, 4);

  it('moves the selected cell with the arrows, extends with Shift and selects all', async () => {
    const wrapper = mountGrid(data);
    await wrapper.find('tr[data-row="2"] td[data-column="c1"]').trigger('click');
    const scroller = wrapper.find('.grid-scroller');
    await scroller.trigger('keydown', { key: 'ArrowDown' });
    await scroller.trigger('keydown', { key: 'ArrowRight' });
    expect(wrapper.find('td.cell-selected').attributes('data-column')).toBe('c2');
    expect(wrapper.find('tr.current').attributes('data-row')).toBe('3');
    await scroller.trigger('keydown', { key: 'ArrowDown', shiftKey: true });
    await scroller.trigger('keydown', { key: 'ArrowDown', shiftKey: true });
    expect(wrapper.findAll('tr.selected').map((row) => row.attributes('data-row'))).toEqual(['3', '4', '5']);
    expect(wrapper.find('.stats-bar').text()).toContain('3 selected rows');
    await scroller.trigger('keydown', { key: 'a', ctrlKey: true });
    expect(wrapper.find('.stats-bar').text()).toContain('100 selected rows');
    wrapper.unmount();
  });

  it('scrolls the current row into view when the arrows leave the window', async () => {
    const wrapper = mountGrid(data);
    await wrapper.find('tr[data-row="0"] td[data-column="c0"]').trigger('click');
    const scroller = wrapper.find('.grid-scroller');
    for (let step = 0; step < 40; step++) await scroller.trigger('keydown', { key: 'ArrowDown' });
    expect((scroller.element as HTMLElement).scrollTop).toBeGreaterThan(0);
    expect(wrapper.find('tr.current').attributes('data-row')).toBe('40');
    wrapper.unmount();
  });

  it('clears the selection when a filter changes the rows shown', async () => {
    const wrapper = mountGrid(data);
    await wrapper.find('tr[data-row="1"] td[data-column="c0"]').trigger('click');
    await wrapper.find('.grid-filters-toggle').trigger('click');
    await wrapper.find('.filter-chip[data-column="c0"] select').setValue('lt');
    await wrapper.find('.filter-chip[data-column="c0"] input').setValue('3000');
    expect(wrapper.findAll('tr.grid-row')).toHaveLength(3);
    expect(wrapper.findAll('tr.selected')).toHaveLength(0);
    expect(wrapper.find('.grid-count').text()).toBe('3 of 100 rows');
    wrapper.unmount();
  });
});

describe('the columns menu', () => {
  it('hides a column by its box and shows it again, the box ticked while it shows', async () => {
    const wrapper = mountGrid(wideResult(3, 3));
    await wrapper.find('.columns-anchor button').trigger('click');
    const box = () => wrapper.find<HTMLInputElement>('.columns-item:nth-of-type(2) input');
    const heads = () => wrapper.findAll('thead th[data-column]').map((head) => head.attributes('data-column'));
    expect(box().element.checked).toBe(true);
    await box().setValue(false);
    expect(heads()).toEqual(['c0', 'c2']);
    expect(box().element.checked).toBe(false);
    expect(wrapper.find('.columns-head').text()).toContain('2 of 3 columns shown');
    await box().setValue(true);
    expect(heads()).toEqual(['c0', 'c1', 'c2']);
    wrapper.unmount();
  });
});

describe('column resize', () => {
  it('drags a column wider and never below its minimum', async () => {
    const wrapper = mountGrid(wideResult(3, 3));
    const handle = wrapper.find('th[data-column="c1"] .col-resize');
    const width = () => (wrapper.findAll('col')[2]!.element as HTMLElement).style.width;
    handle.element.dispatchEvent(new MouseEvent('pointerdown', { clientX: 100, bubbles: true, cancelable: true }));
    handle.element.dispatchEvent(new MouseEvent('pointermove', { clientX: 180 }));
    await nextTick();
    expect(width()).toBe('240px');
    handle.element.dispatchEvent(new MouseEvent('pointermove', { clientX: -500 }));
    await nextTick();
    expect(width()).toBe('48px');
    handle.element.dispatchEvent(new MouseEvent('pointerup'));
    handle.element.dispatchEvent(new MouseEvent('pointermove', { clientX: 400 }));
    await nextTick();
    expect(width()).toBe('48px');
    wrapper.unmount();
  });
});

describe('editing', () => {
  const columns = [
    { name: 'id', dataType: 'int4' },
    { name: 'name', dataType: 'text' },
  ];
  const rows = [
    [1, 'ann'],
    [2, null],
  ];

  function editableGrid(): { wrapper: VueWrapper; model: ChangesetModel } {
    return mountKeyed({ columns, rows });
  }

  it('stages a typed value on Enter and shows it as changed', async () => {
    const { wrapper, model } = editableGrid();
    await wrapper.find('tr[data-row="0"] td[data-column="name"]').trigger('dblclick');
    const input = wrapper.find('.inline-editor input');
    await input.setValue('bob');
    await input.trigger('keydown', { key: 'Enter' });
    expect(model.count).toBe(1);
    const cell = wrapper.find('tr[data-row="0"] td[data-column="name"]');
    expect(cell.classes()).toContain('dirty');
    expect(cell.text()).toBe('bob');
    wrapper.unmount();
  });

  it('stages NULL with Ctrl+Backspace and marks rows for deletion', async () => {
    const { wrapper, model } = editableGrid();
    await wrapper.find('tr[data-row="0"] td[data-column="name"]').trigger('click');
    await wrapper.find('.grid-scroller').trigger('keydown', { key: 'Backspace', ctrlKey: true });
    expect(wrapper.find('tr[data-row="0"] td[data-column="name"]').text()).toBe('NULL');
    await wrapper.find('tr[data-row="1"] .delete-toggle').trigger('click');
    expect(wrapper.find('tr[data-row="1"]').classes()).toContain('deleted');
    expect(model.toChangeset()).toMatchObject({
      updates: [{ pk: { id: 1 }, changes: [{ column: 'name', old: 'ann', new: null }] }],
      deletes: [{ pk: { id: 2 } }],
    });
    wrapper.unmount();
  });

  it('offers no editing without a key', async () => {
    const model = reactive(new ChangesetModel()) as ChangesetModel;
    const wrapper = mountGrid({ columns, rows, editable: true, model });
    await wrapper.find('tr[data-row="0"] td[data-column="name"]').trigger('dblclick');
    expect(wrapper.find('.inline-editor').exists()).toBe(false);
    expect(wrapper.find('.delete-toggle').exists()).toBe(false);
    expect(wrapper.find('.grid-add-row').exists()).toBe(false);
    wrapper.unmount();
  });
});

describe('the row panel', () => {
  const columns = [
    { name: 'id', dataType: 'integer' },
    { name: 'active', dataType: 'boolean' },
    { name: 'name', dataType: 'text' },
    { name: 'size', dataType: 'size_t' },
  ];
  const rows = [
    [1, 0, 'ann', 'm'],
    [2, null, 'bob', null],
  ];
  const enums = { size: { values: ['s', 'm', 'l'], multi: false } };

  it.each<[string, number, (wrapper: VueWrapper) => Promise<void>, unknown]>([
    [
      'a boolean stored as 0 stages 1',
      0,
      (wrapper) => wrapper.find('.inspector-field[data-column="active"] .switch').trigger('click'),
      { column: 'active', old: 0, new: 1 },
    ],
    [
      'a NULL boolean stages true',
      1,
      (wrapper) => wrapper.find('.inspector-field[data-column="active"] .switch').trigger('click'),
      { column: 'active', old: null, new: true },
    ],
    [
      'a text field stages on change',
      0,
      (wrapper) => wrapper.find('.inspector-field[data-column="name"] input').setValue('cy'),
      { column: 'name', old: 'ann', new: 'cy' },
    ],
    [
      '∅ stages NULL',
      0,
      (wrapper) =>
        wrapper.find('.inspector-field[data-column="name"] button[title="Set this field to NULL"]').trigger('click'),
      { column: 'name', old: 'ann', new: null },
    ],
    [
      'an enum member stages it',
      1,
      (wrapper) => wrapper.find('.inspector-field[data-column="size"] select').setValue('l'),
      { column: 'size', old: null, new: 'l' },
    ],
    [
      "an enum's NULL stages NULL",
      0,
      (wrapper) => wrapper.find('.inspector-field[data-column="size"] select').setValue('NULL'),
      { column: 'size', old: 'm', new: null },
    ],
  ])('%s', async (_, rowIndex, act, change) => {
    const { wrapper, model } = mountKeyed({ columns, rows, enums, inspector: true });
    expect(wrapper.find('.inspector-empty').text()).toContain('No row selected');
    await wrapper.find(`tr[data-row="${rowIndex}"] td[data-column="name"]`).trigger('click');
    await act(wrapper);
    expect(model.toChangeset().updates).toEqual([{ pk: { id: rowIndex + 1 }, changes: [change] }]);
    expect(wrapper.find('.inspector-field.dirty').exists()).toBe(true);
    wrapper.unmount();
  });

  it('is read-only without a key and filters its fields by name', async () => {
    const wrapper = mountGrid({ columns, rows, enums, inspector: true });
    await wrapper.find('tr[data-row="0"] td[data-column="name"]').trigger('click');
    expect(wrapper.find('.inspector-head').text()).toContain('read-only (no primary key)');
    expect(wrapper.find('.inspector-field[data-column="name"] input').attributes('disabled')).toBe('');
    expect(wrapper.find('.inspector-field[data-column="size"] select').attributes('disabled')).toBe('');
    await wrapper.find('.inspector-search').setValue('AM');
    expect(wrapper.findAll('.inspector-field').map((field) => field.attributes('data-column'))).toEqual(['name']);
    wrapper.unmount();
  });
});

describe('the big editor', () => {
  const columns = [
    { name: 'id', dataType: 'int4' },
    { name: 'doc', dataType: 'jsonb' },
  ];

  async function openDoc(): Promise<{ wrapper: VueWrapper; model: ChangesetModel; text: HTMLTextAreaElement }> {
    const model = reactive(new ChangesetModel()) as ChangesetModel;
    model.setContext(['id']);
    const wrapper = mountGrid({ columns, rows: [[1, { a: 1, b: [1, 2] }]], editable: true, model });
    await wrapper.find('tr[data-row="0"] td[data-column="doc"]').trigger('dblclick');
    return { wrapper, model, text: document.querySelector('.cell-editor-text') as HTMLTextAreaElement };
  }
  const button = (label: string) =>
    [...document.querySelectorAll<HTMLButtonElement>('.modal-panel button')].find(
      (b) => b.textContent?.trim() === label,
    )!;

  it.each<[string, string, unknown[]]>([
    ['only whitespace changed stages nothing', '{"a":1,   "b":[1,2]}', []],
    [
      'a changed document stages its compact text',
      '{ "a": 2 }',
      [{ column: 'doc', old: { a: 1, b: [1, 2] }, new: '{"a":2}' }],
    ],
  ])('%s', async (_, typed, changes) => {
    const { wrapper, model, text } = await openDoc();
    text.value = typed;
    text.dispatchEvent(new Event('input'));
    await nextTick();
    button('Save').click();
    await nextTick();
    expect(document.querySelector('.cell-editor-text')).toBeNull();
    expect(model.toChangeset().updates.flatMap((update) => update.changes)).toEqual(changes);
    wrapper.unmount();
  });

  it('keeps invalid JSON open with its error and stages nothing', async () => {
    const { wrapper, model, text } = await openDoc();
    text.value = '{"a":';
    text.dispatchEvent(new Event('input'));
    await nextTick();
    expect(button('Save').disabled).toBe(true);
    expect(button('Format').disabled).toBe(true);
    expect(document.querySelector('.editor-status')?.className).toContain('tone-danger');
    expect(model.count).toBe(0);
    wrapper.unmount();
  });
});

describe('the inline editor', () => {
  it('closes on Enter and leaves the grid with the focus', async () => {
    const { wrapper, model } = mountKeyed({
      columns: [
        { name: 'id', dataType: 'int4' },
        { name: 'name', dataType: 'text' },
      ],
      rows: [[1, 'a']],
    });
    await wrapper.find('tr[data-row="0"] td[data-column="name"]').trigger('click');
    await wrapper.find('.grid-scroller').trigger('keydown', { key: 'Enter' });
    const input = wrapper.find('.inline-editor input');
    await input.setValue('b');
    await input.trigger('keydown', { key: 'Enter' });
    expect(wrapper.find('.inline-editor').exists()).toBe(false);
    expect(model.count).toBe(1);
    wrapper.unmount();
  });

  // A boolean or a single enum is edited in a select: it takes the focus, a choice stages at once, and Enter (which
  // opens the list) neither commits nor reaches the grid.
  it.each<[string, string, (select: DOMWrapper<HTMLSelectElement>) => Promise<void>, unknown[], boolean]>([
    ['a boolean choice stages it', 'active', (select) => select.setValue('false'), [false], false],
    ['an enum choice stages it', 'size', (select) => select.setValue('l'), ['l'], false],
    ['NULL in the list stages NULL', 'size', (select) => select.setValue('NULL'), [null], false],
    ['Escape closes it, staging nothing', 'size', (select) => select.trigger('keydown', { key: 'Escape' }), [], false],
    [
      'Enter keeps it open, staging nothing',
      'active',
      (select) => select.trigger('keydown', { key: 'Enter' }),
      [],
      true,
    ],
  ])('%s', async (_, column, act, staged, open) => {
    const { wrapper, model } = mountKeyed({
      columns: [
        { name: 'id', dataType: 'int4' },
        { name: 'active', dataType: 'boolean' },
        { name: 'size', dataType: 'size_t' },
      ],
      rows: [[1, true, 'm']],
      enums: { size: { values: ['s', 'm', 'l'], multi: false } },
    });
    await wrapper.find(`tr[data-row="0"] td[data-column="${column}"]`).trigger('dblclick');
    await flushPromises();
    const select = wrapper.find<HTMLSelectElement>('.inline-editor select');
    expect(document.activeElement).toBe(select.element);
    await act(select);
    const changes = model.toChangeset().updates.flatMap((update) => update.changes.map((change) => change.new));
    expect(changes).toEqual(staged);
    expect(wrapper.find('.inline-editor select').exists()).toBe(open);
    wrapper.unmount();
  });
});
