import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import RedisAddRow from './RedisAddRow.vue';

function row(type: string) {
  return mount(RedisAddRow, {
    props: { type, fields: [['name', 'Ann']], members: [['m1', 1]] },
  });
}

describe('RedisAddRow', () => {
  it.each([
    ['hash', { 'add-field': 'name', 'add-value': 'Bo' }, '“name” is already a field: edit it in its row.'],
    ['zSet', { 'add-score': '2', 'add-value': 'm1' }, '“m1” is already a member: change its score in its row.'],
    ['zSet', { 'add-score': 'many', 'add-value': 'm2' }, null],
  ])('refuses on %s what would overwrite or cannot be read (%#)', async (type, typed, sentence) => {
    const wrapper = row(type);
    for (const [field, text] of Object.entries(typed)) await wrapper.get(`[data-test="${field}"]`).setValue(text);
    await wrapper.get('[data-test="add-submit"]').trigger('click');
    expect(wrapper.emitted('edit')).toBeUndefined();
    const refused = wrapper.emitted('refuse')?.[0]?.[0];
    expect(typeof refused === 'string' && refused !== '').toBe(true);
    if (sentence !== null) expect(refused).toBe(sentence);
  });

  it('hands a new field to the pane and empties the fields once it went through', async () => {
    const wrapper = row('hash');
    await wrapper.get('[data-test="add-field"]').setValue('city');
    await wrapper.get('[data-test="add-value"]').setValue('Oslo');
    await wrapper.get('[data-test="add-submit"]').trigger('click');
    const [label, change, done] = wrapper.emitted('edit')![0] as [string, unknown, () => void];
    expect(label).toBe('Add field “city”');
    expect(change).toEqual({ op: 'hset', field: 'city', value: 'Oslo', expected: null });
    expect((wrapper.get('[data-test="add-field"]').element as HTMLInputElement).value).toBe('city');
    done();
    await wrapper.vm.$nextTick();
    expect((wrapper.get('[data-test="add-field"]').element as HTMLInputElement).value).toBe('');
  });
});
