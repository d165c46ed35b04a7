import { describe, expect, it } from 'vitest';
import { answerLine, groupGrants, membersOf, orderPrincipals, type GrantRow, type Principal } from './roles';

const principal = (name: string, kind: string, canLogin = false, memberOf: string[] = []): Principal => ({
  name,
  kind,
  canLogin,
  superuser: false,
  memberOf,
  attributes: [],
});
const principals = [
  principal('pg_write_all_data', 'builtin'),
  principal('clerks', 'role'),
  principal('alice', 'user', true, ['Clerks']),
  principal('bob', 'user', true, ['clerks']),
];
const row = (who: string, privilege: string, denied = false): GrantRow => ({
  principal: who,
  privilege,
  via: 'direct',
  denied,
});

describe('roles rules', () => {
  it('groups the rows a question counts, denied principals last', () => {
    const rows = [
      row('zed', 'INSERT', true),
      row('bob', 'UPDATE'),
      row('bob', 'DELETE', true),
      row('alice', 'SELECT'),
      row('pg_write_all_data', 'INSERT'),
      row('amy', 'DELETE', true),
    ];
    const groups = groupGrants(rows, 'write', principals, true);
    expect(groups.map((group) => [group.principal, group.denied])).toEqual([
      ['bob', false],
      ['amy', true],
      ['zed', true],
    ]);
    expect(answerLine(groups, 'write to (insert, update, delete)', 'public.orders')).toBe(
      '1 role or user can write to (insert, update, delete) public.orders.',
    );
    const withBuiltin = groupGrants(rows, 'write', principals, false);
    expect(answerLine(withBuiltin, 'write to', 't')).toBe('2 roles or users can write to t.');
    expect(answerLine(groupGrants(rows, 'SELECT', principals, true).slice(1), 'read', 't')).toBe(
      'Nobody this connection can see can read t.',
    );
    expect(groupGrants(rows, 'any', principals, true)).toHaveLength(4);
  });

  it('orders principals and finds members without regard to case', () => {
    expect(orderPrincipals(principals).map((p) => p.name)).toEqual(['alice', 'bob', 'clerks', 'pg_write_all_data']);
    expect(membersOf(principals, 'CLERKS')).toEqual(['alice', 'bob']);
  });
});
