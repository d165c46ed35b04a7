import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import { nextTick, reactive } from 'vue';
import ParamBar, { type ParamTab } from './ParamBar.vue';

function mounted(sql: string, engine = 'postgres', tab: Partial<ParamTab> = {}) {
  const record = reactive<ParamTab>({ sql, paramValues: {}, ...tab });
  return { record, wrapper: mount(ParamBar, { props: { tab: record, engine } }) };
}

describe('ParamBar', () => {
  it('shows nothing for SQL without parameters', () => {
    expect(mounted('SELECT 1').wrapper.find('[data-testid="param-bar"]').exists()).toBe(false);
  });

  it('keeps the typed value and type per name, replacing the map', async () => {
    const { record, wrapper } = mounted('SELECT :id, :id, :note');
    const before = record.paramValues;
    expect(wrapper.find('[data-param="id"] .param-label').attributes('title')).toBe('used 2 times');
    await wrapper.find('[data-param="id"] .param-value').setValue('7');
    await wrapper.find('[data-param="id"] .param-type').setValue('int');
    expect(record.paramValues).toEqual({ id: { type: 'int', value: '7' } });
    expect(record.paramValues).not.toBe(before);
    await wrapper.find('[data-param="note"] .param-type').setValue('null');
    expect(wrapper.find('[data-param="note"] .param-value').attributes('disabled')).toBeDefined();
  });

  it('fills from the file header until a value is typed, and says where it came from', () => {
    const { wrapper } = mounted('SELECT :since', 'postgres', {
      fileMeta: { params: [{ name: 'since', type: 'date', default: '2024-01-01' }] },
    });
    const input = wrapper.find('[data-param="since"] .param-value');
    expect((input.element as HTMLInputElement).value).toBe('2024-01-01');
    expect(input.attributes('placeholder')).toBe('YYYY-MM-DD');
    expect(input.attributes('title')).toBe('default from the file header: 2024-01-01');
  });

  it('warns when the parameters depend on how the server reads a string', async () => {
    const { record, wrapper } = mounted("SELECT 'it''s', :p", 'mysql');
    expect(wrapper.text()).not.toContain("can't be bound safely");
    record.sql = "SELECT 'it\\'s', :p";
    await nextTick();
    expect(wrapper.text()).toContain("can't be bound safely");
  });
});
