import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useConnectionsStore } from '../../stores/connections';
import { useSettingsStore } from '../../stores/settings';
import StructureView from './StructureView.vue';

const calls = vi.hoisted(() => ({
  tableStructure: vi.fn(),
  fetchRows: vi.fn(),
  tablePartitions: vi.fn(),
  previewDdl: vi.fn(),
  applyDdl: vi.fn(),
  setComment: vi.fn(),
  listTables: vi.fn(),
}));

vi.mock('../../bridge/commands', async (original) => ({
  ...(await original<typeof import('../../bridge/commands')>()),
  api: calls,
}));

const column = (name: string, isPk = false) => ({
  name,
  dataType: 'integer',
  nullable: !isPk,
  isPk,
  isComputed: false,
});

// A view: no key, no index, no constraint, no trigger, no comment.
const bareView = { columns: [column('id'), column('label')], indexes: [] };
const keyed = {
  columns: [column('id', true), column('qty')],
  indexes: [],
  constraints: [{ name: 'items_pkey', kind: 'primary', columns: ['id'] }],
};

async function mountView(options: {
  engine?: string;
  kind?: string;
  structure?: unknown;
  production?: boolean;
}): Promise<VueWrapper> {
  useConnectionsStore().connections = [
    { id: 'c1', name: 'Billing', engine: options.engine ?? 'postgres', isProduction: options.production ?? false },
  ] as never;
  calls.tableStructure.mockResolvedValue(options.structure ?? keyed);
  const wrapper = mount(StructureView, {
    props: { connId: 'c1', table: { schema: 'public', name: 'items', kind: options.kind ?? 'table' } },
    attachTo: document.body,
  });
  await flushPromises();
  return wrapper;
}

const card = (wrapper: VueWrapper, name: string) => wrapper.find(`[data-card="${name}"]`);
const buttonsOf = (wrapper: VueWrapper) => wrapper.findAll('button').map((button) => button.text());
const bodyButton = (label: string) =>
  [...document.body.querySelectorAll('button')].find((button) => button.textContent?.trim() === label);

async function dropQty(wrapper: VueWrapper): Promise<void> {
  const row = wrapper.find('tr.st-column[data-column="qty"]');
  await row
    .findAll('button')
    .find((button) => button.text() === 'drop')!
    .trigger('click');
  await flushPromises();
  bodyButton('Execute')!.click();
  await flushPromises();
}

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
  document.body.innerHTML = '';
  for (const call of Object.values(calls)) call.mockReset();
  calls.fetchRows.mockResolvedValue({ columns: [], rows: [], totalEstimate: 42 });
  calls.tablePartitions.mockRejectedValue({ message: 'not available' });
  calls.previewDdl.mockResolvedValue('ALTER TABLE "items" DROP COLUMN "qty"');
  calls.applyDdl.mockResolvedValue(null);
  calls.listTables.mockResolvedValue([]);
});

describe('the cards', () => {
  it.each([
    {
      what: 'a view on PostgreSQL',
      engine: 'postgres',
      constraints: 'No constraints. Add a check, unique, foreign or primary key with “+ Constraint”.',
      offered: ['alter', 'comment', '+ Constraint', 'edit'],
      withheld: [],
    },
    {
      what: 'a SQLite table',
      engine: 'sqlite',
      constraints: 'No constraints.',
      offered: ['rename', 'drop'],
      withheld: ['alter', 'comment', '+ Constraint', 'edit'],
    },
  ])('shows the empty states of $what', async ({ engine, constraints, offered, withheld }) => {
    const wrapper = await mountView({ engine, kind: 'view', structure: bareView });
    expect(wrapper.find('.st-primary').text()).toBe('—');
    expect(card(wrapper, 'comment').find('.st-comment').text()).toBe('No comment.');
    expect(card(wrapper, 'indexes').text()).toContain('No secondary indexes.');
    expect(card(wrapper, 'constraints').find('.st-constraints-empty').text()).toBe(constraints);
    expect(card(wrapper, 'triggers').text()).toContain('No triggers.');
    expect(wrapper.find('[data-card="partitions"]').exists()).toBe(false);
    const buttons = buttonsOf(wrapper);
    for (const label of offered) expect(buttons).toContain(label);
    for (const label of withheld) expect(buttons).not.toContain(label);
    expect(card(wrapper, 'constraints').text().includes("SQLite can't add or drop constraints in place")).toBe(
      engine === 'sqlite',
    );
  });

  it('shows a load failure and no structure', async () => {
    calls.tableStructure.mockRejectedValue({ message: 'relation "items" does not exist' });
    useConnectionsStore().connections = [{ id: 'c1', name: 'Billing', engine: 'postgres' }] as never;
    const wrapper = mount(StructureView, {
      props: { connId: 'c1', table: { schema: 'public', name: 'items', kind: 'table' } },
    });
    await flushPromises();
    expect(wrapper.find('.st-error').text()).toBe('relation "items" does not exist');
    expect(wrapper.find('[data-card="columns"]').exists()).toBe(false);
    expect(wrapper.find('.st-empty').exists()).toBe(true);
  });

  it('keeps only the answer of the latest table', async () => {
    useConnectionsStore().connections = [{ id: 'c1', name: 'Billing', engine: 'postgres' }] as never;
    let answerFirst: (value: unknown) => void = () => {};
    calls.tableStructure
      .mockImplementationOnce(() => new Promise((resolve) => (answerFirst = resolve)))
      .mockResolvedValueOnce(keyed);
    const wrapper = mount(StructureView, {
      props: { connId: 'c1', table: { schema: 'public', name: 'old', kind: 'table' } },
    });
    await wrapper.setProps({ table: { schema: 'public', name: 'items', kind: 'table' } });
    await flushPromises();
    answerFirst(bareView);
    await flushPromises();
    expect(wrapper.find('.st-primary').text()).toBe('id');
  });
});

describe('running a previewed change', () => {
  it.each([
    { what: 'the drop warning on asks for the name', warn: true, production: false, asks: ['Drop column qty'] },
    { what: 'the drop warning off runs at once', warn: false, production: false, asks: [] },
    {
      what: 'production asks for the name, then about production',
      warn: true,
      production: true,
      asks: ['Drop column qty', 'DDL on PRODUCTION'],
    },
  ])('$what', async ({ warn, production, asks }) => {
    const wrapper = await mountView({ production });
    useSettingsStore().rails.warnDropTruncate = warn;
    await dropQty(wrapper);
    const asked: string[] = [];
    for (;;) {
      const title = document.body.querySelector('#danger-title, #confirm-title')?.textContent?.trim();
      if (!title) break;
      asked.push(title);
      expect(calls.applyDdl).not.toHaveBeenCalled();
      const field = document.body.querySelector<HTMLInputElement>('#danger-field');
      if (field) {
        field.value = 'qty';
        field.dispatchEvent(new Event('input'));
        await flushPromises();
      }
      bodyButton(field ? 'Drop column' : 'Execute')!.click();
      await flushPromises();
    }
    expect(asked).toEqual(asks);
    expect(calls.applyDdl).toHaveBeenCalledWith(
      'c1',
      { op: 'dropColumn', table: expect.anything(), column: 'qty' },
      true,
    );
    expect(calls.tableStructure).toHaveBeenCalledTimes(2);
  });

  it('cancelling the typed confirmation changes nothing and closes the preview', async () => {
    const wrapper = await mountView({});
    await dropQty(wrapper);
    bodyButton('Cancel')!.click();
    await flushPromises();
    expect(calls.applyDdl).not.toHaveBeenCalled();
    expect(document.body.querySelector('.sql-preview')).toBeNull();
  });

  it('shows a failed change and forgets it', async () => {
    calls.applyDdl.mockRejectedValue({ message: 'column "qty" is used by a view' });
    const wrapper = await mountView({});
    useSettingsStore().rails.warnDropTruncate = false;
    await dropQty(wrapper);
    expect(wrapper.find('.st-error').text()).toBe('column "qty" is used by a view');
    expect(document.body.querySelector('.sql-preview')).toBeNull();
    expect(wrapper.find('tr.st-column[data-column="qty"]').exists()).toBe(true);
  });
});
