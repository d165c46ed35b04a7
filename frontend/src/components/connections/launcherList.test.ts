// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { ConnectionConfig } from '../../bridge/commands';
import { distinctHosts, filterConnections, groupByColor } from './launcherList';

const row = (name: string, color: string, host: string | null, engine = 'postgres'): ConnectionConfig => ({
  id: name,
  name,
  color,
  host,
  engine,
  isProduction: false,
});
const kRows = [
  row('Orders', 'red', 'prod.db'),
  row('Cache', 'green', 'cache', 'redis'),
  row('Local file', 'purple', null, 'sqlite'),
  row('Orders replica', 'red', 'prod.db'),
];

describe('launcher list', () => {
  it.each([
    ['', ['Orders', 'Cache', 'Local file', 'Orders replica']],
    ['  ORDERS ', ['Orders', 'Orders replica']],
    ['redis', ['Cache']],
    ['prod.db', ['Orders', 'Orders replica']],
    ['nothing', []],
  ])('search %j keeps %j', (search, names) => {
    expect(filterConnections(kRows, search).map((connection) => connection.name)).toEqual(names);
  });

  it('groups in the colour table order, an unknown colour as Local, empty groups left out', () => {
    const groups = groupByColor(kRows);
    expect(groups.map((group) => [group.color.heading, group.connections.map((c) => c.name)])).toEqual([
      ['Local', ['Local file']],
      ['Development', ['Cache']],
      ['Production', ['Orders', 'Orders replica']],
    ]);
  });

  it('counts distinct non-empty hosts', () => {
    expect(distinctHosts(kRows)).toBe(2);
  });
});
