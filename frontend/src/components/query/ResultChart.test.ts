import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import ResultChart from './ResultChart.vue';

const columns = [
  { name: 'region', dataType: 'text' },
  { name: 'total', dataType: 'numeric' },
];
const rows = [
  ['north', '10.5'],
  ['south', '7'],
];
const pickerSpec = {
  mark: { type: 'bar', tooltip: true },
  encoding: {
    x: { field: 'region', type: 'nominal', sort: '-y' },
    y: { field: 'total', type: 'quantitative' },
  },
};

function mountChart(spec: unknown = pickerSpec) {
  return mount(ResultChart, { props: { columns, rows, spec: spec as never, title: 'Sales' } });
}

describe('ResultChart', () => {
  beforeEach(() => setActivePinia(createPinia()));

  it('picks a first chart when there is none', async () => {
    const wrapper = mountChart(null);
    await flushPromises();
    expect(wrapper.emitted('update:spec')?.[0]).toEqual([pickerSpec, true]);
  });

  it('applies the chart text it shows unchanged', async () => {
    const wrapper = mountChart();
    const shown = JSON.stringify(pickerSpec, null, 2);
    expect(await wrapper.vm.applySpec(shown)).toBeNull();
    expect(wrapper.emitted('update:spec')?.at(-1)).toEqual([pickerSpec, false]);
  });

  it('keeps the data to this result', async () => {
    const wrapper = mountChart();
    const text = JSON.stringify({ ...pickerSpec, data: { url: 'https://example.invalid/x.csv' }, datasets: {} });
    expect(await wrapper.vm.applySpec(text)).toBeNull();
    expect(wrapper.emitted('update:spec')?.at(-1)).toEqual([pickerSpec, false]);
  });

  it.each([
    ['text that is not JSON', '{"mark": ', /^Not valid JSON: /],
    ['an array', '[1]', /^A Vega-Lite spec is a JSON object\.$/],
    ['a number', '5', /^A Vega-Lite spec is a JSON object\.$/],
    [
      'an unknown field',
      JSON.stringify({ mark: 'bar', encoding: { x: { field: 'revenue', type: 'nominal' } } }),
      /^Unknown field "revenue"\. The query's columns are: "region", "total"\.$/,
    ],
  ])('refuses %s and keeps the chart', async (_name, text, message) => {
    const wrapper = mountChart();
    expect(await wrapper.vm.applySpec(text)).toMatch(message);
    expect(wrapper.emitted('update:spec')).toBeUndefined();
  });

  it('redraws from a choice in the picker, a count of rows leaving Y empty and shut', async () => {
    const wrapper = mountChart();
    const [mark, , y, aggregate] = wrapper.findAll('select');
    expect(y!.element.value).toBe('total');
    await mark!.setValue('line');
    expect((wrapper.emitted('update:spec')?.at(-1)?.[0] as { mark: unknown }).mark).toEqual({
      type: 'line',
      tooltip: true,
    });
    await aggregate!.setValue('count');
    const counted = wrapper.emitted('update:spec')?.at(-1);
    expect(counted?.[1]).toBe(false);
    await wrapper.setProps({ spec: counted?.[0] as never });
    expect(y!.element.value).toBe('');
    expect(y!.attributes('disabled')).toBeDefined();
    expect(y!.get('option').text()).toBe('(count of rows)');
  });

  it('drops colour and sort from the picker for a pie, and names its axes for slices', async () => {
    const wrapper = mountChart();
    const heads = () =>
      wrapper.findAll('.chart-bar label').map((label) => label.element.firstChild?.textContent?.trim());
    expect(heads()).toEqual(['Chart', 'X', 'Y', 'Aggregate', 'Color', 'Sort']);
    await wrapper.get('[data-testid="chart-mark"]').setValue('arc');
    await wrapper.setProps({ spec: wrapper.emitted('update:spec')?.at(-1)?.[0] as never });
    expect(heads()).toEqual(['Chart', 'Slices', 'Size', 'Aggregate']);
  });

  it('shows a chart the picker cannot make as custom', () => {
    const wrapper = mountChart({ ...pickerSpec, transform: [{ calculate: '1', as: 'one' }] });
    expect(wrapper.find('[data-testid="chart-custom"]').text()).toBe('Custom spec (edited by hand)');
  });

  it('says when the result has more rows than it draws', () => {
    const wrapper = mount(ResultChart, { props: { columns, rows, spec: pickerSpec, truncated: true } });
    expect(wrapper.get('[data-testid="chart-truncated"]').text()).toBe(
      'Drawn from the first 2 rows — the result has more, so this chart is incomplete. Aggregate in SQL (GROUP BY, date buckets) to chart everything.',
    );
  });
});
