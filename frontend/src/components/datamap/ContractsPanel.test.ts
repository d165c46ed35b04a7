import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ contracts: vi.fn() }));
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, domainsApi: { contracts: bridge.contracts } };
});

import { useDatamapStore } from '../../stores/datamap';
import { useMeshTeamStore, type Domain } from '../../stores/meshTeam';
import ContractsPanel from './ContractsPanel.vue';

const domain = (id: string, name: string): Domain => ({
  id,
  name,
  owner: null,
  contact: null,
  description: null,
  tables: [],
  acceptedAt: 'x',
  acceptedBy: null,
});

beforeEach(() => {
  setActivePinia(createPinia());
  bridge.contracts.mockReset();
});

describe('ContractsPanel', () => {
  it('asks nothing with fewer than two domains', async () => {
    useMeshTeamStore().of('c1').domains = [domain('d1', 'Sales')];
    const wrapper = mount(ContractsPanel, { props: { connectionId: 'c1' } });
    await flushPromises();
    expect(wrapper.text()).toContain('Contracts appear between two accepted domains.');
    expect(bridge.contracts).not.toHaveBeenCalled();
  });

  it('shows columns, or the two ends joined by " reads ", and keeps a chosen domain', async () => {
    useDatamapStore().of('c1').graph = {
      nodes: [
        { id: 't:s.orders', kind: 'table', schema: 's', name: 'orders' },
        { id: 'r:s.bill()', kind: 'routine', schema: 's', name: 'bill' },
      ],
      edges: [],
      columns: {},
    };
    useMeshTeamStore().of('c1').domains = [domain('d1', 'Sales'), domain('d2', 'Billing'), domain('d3', 'Ops')];
    bridge.contracts.mockResolvedValue([
      {
        edge: 'e:t:s.orders>t:s.customers|customer_id>id',
        fromDomain: 'Sales',
        toDomain: 'Ops',
        columns: ['customer_id', 'id'],
        usedBy: ['r:s.bill()'],
      },
      { edge: 'e:r:s.bill()>t:s.orders|>', fromDomain: 'Billing', toDomain: 'Sales', columns: [], usedBy: [] },
    ]);
    const wrapper = mount(ContractsPanel, { props: { connectionId: 'c1' } });
    await flushPromises();
    expect(bridge.contracts).toHaveBeenCalledWith('c1', null);
    const items = wrapper.findAll('.cp-contract').map((item) => item.text());
    expect(items[0]).toContain('Sales depends on Ops');
    expect(items[0]).toContain('customer_id → id');
    expect(items[0]).toContain('may be used by bill');
    expect(items[1]).toContain('bill reads orders');
    await wrapper.find('select').setValue('Billing');
    expect(wrapper.findAll('.cp-contract')).toHaveLength(1);
    await wrapper.findAll('.cp-contract')[0]?.trigger('click');
    expect(wrapper.emitted('focus')?.[0]).toStrictEqual([['r:s.bill()', 't:s.orders']]);
  });
});
