import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const rolesPrincipals = vi.hoisted(() => vi.fn());
const rolesObjectGrants = vi.hoisted(() => vi.fn());
vi.mock('../../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../../bridge/commands')>();
  return { errorText: actual.errorText, api: { rolesPrincipals, rolesObjectGrants } };
});

import { useConnectionsStore } from '../../stores/connections';
import RolesView from './RolesView.vue';

// The view is a modal: it renders into the document's body.
const text = (css: string) => document.querySelector(css)?.textContent?.trim();

function view(engine: string) {
  useConnectionsStore().connections = [{ id: 'c', name: 'Shop', engine, color: 'gray', isProduction: false }] as never;
  return mount(RolesView, {
    props: { connectionId: 'c', table: { schema: 'public', name: 'orders' } },
    attachTo: document.body,
  });
}

beforeEach(() => {
  setActivePinia(createPinia());
  document.body.innerHTML = '';
  rolesPrincipals.mockReset();
  rolesObjectGrants.mockReset();
});

describe('RolesView', () => {
  it.each([
    ['sqlite', 'SQLite has no users, roles or grants: whoever can open the file can do everything with it.'],
    ['redis', 'Redis controls access with ACLs — run ACL LIST in the Redis console. There are no table grants.'],
  ])('shows only the %s note and calls nothing', async (engine, note) => {
    view(engine);
    await flushPromises();
    expect(text('[data-testid="roles-note"]')).toBe(note);
    expect(rolesPrincipals).not.toHaveBeenCalled();
    expect(rolesObjectGrants).not.toHaveBeenCalled();
  });

  it('reads the principals, then the given table, and answers who can write to it', async () => {
    rolesPrincipals.mockResolvedValue([
      { name: 'alice', kind: 'user', canLogin: true, superuser: false, memberOf: [], attributes: [] },
    ]);
    rolesObjectGrants.mockResolvedValue({
      table: 'public.orders',
      rows: [
        { principal: 'alice', privilege: 'INSERT', via: 'granted on the table', denied: false },
        { principal: 'bob', privilege: 'SELECT', via: 'granted on the table', denied: false },
      ],
      notes: [],
    });
    view('postgres');
    await flushPromises();
    expect(rolesObjectGrants).toHaveBeenCalledWith('c', { schema: 'public', name: 'orders' });
    expect(text('[data-testid="roles-answer"]')).toBe(
      '1 role or user can write to (insert, update, delete) public.orders.',
    );
  });
});
