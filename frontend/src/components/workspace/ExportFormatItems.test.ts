import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import ExportFormatItems from './ExportFormatItems.vue';

describe('ExportFormatItems', () => {
  it('offers the page-side formats without gzip', async () => {
    const wrapper = mount(ExportFormatItems, { props: { serverSide: false } });
    const labels = wrapper.findAll('[data-testid^="export-"]').map((item) => item.attributes('data-testid'));
    expect(labels).toEqual(['export-csv', 'export-csv-excel', 'export-xlsx', 'export-json', 'export-options']);
    await wrapper.find('[data-testid="export-json"]').trigger('click');
    expect(wrapper.emitted('pick')?.[0]).toEqual([{ format: 'json', csv: null }]);
  });

  it('gzips server-side formats that allow it, never Excel, and carries the fixed CSV for Excel options', async () => {
    const wrapper = mount(ExportFormatItems, { props: { serverSide: true, suffix: ' (all rows)' } });
    await wrapper.find('[data-testid="export-options"]').trigger('click');
    await wrapper.find('.export-options input[type="checkbox"]').setValue(true);
    expect(wrapper.find('[data-testid="export-json"]').text()).toContain('JSON (.gz) (all rows)…');
    await wrapper.find('[data-testid="export-xlsx"]').trigger('click');
    await wrapper.find('[data-testid="export-json"]').trigger('click');
    await wrapper.find('[data-testid="export-csv-excel"]').trigger('click');
    expect(wrapper.emitted('pick')).toEqual([
      [{ format: 'xlsx', csv: null }],
      [{ format: 'json', csv: null, gzip: true }],
      [{ format: 'csv', csv: { bom: true, delimiter: ',', header: true, crlf: true, formulaGuard: true } }],
    ]);
  });
});
