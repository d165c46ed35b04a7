// The launcher's list: the search filter, the groups by environment colour and the header counts.

import type { ConnectionConfig } from '../../bridge/commands';
import { envColor, kEnvColors, type EnvColorRow } from '../../lib/engines';

export interface LauncherGroup {
  color: EnvColorRow;
  connections: ConnectionConfig[];
}

export function filterConnections(connections: readonly ConnectionConfig[], search: string): ConnectionConfig[] {
  const needle = search.trim().toLowerCase();
  if (needle === '') return [...connections];
  return connections.filter((connection) =>
    `${connection.name} ${connection.engine} ${connection.host ?? ''}`.toLowerCase().includes(needle),
  );
}

/** Groups in the order of the colour table; empty groups are left out. */
export function groupByColor(connections: readonly ConnectionConfig[]): LauncherGroup[] {
  return kEnvColors
    .map((color) => ({
      color,
      connections: connections.filter((connection) => envColor(String(connection.color)).value === color.value),
    }))
    .filter((group) => group.connections.length > 0);
}

export function distinctHosts(connections: readonly ConnectionConfig[]): number {
  return new Set(connections.map((connection) => connection.host ?? '').filter((host) => host !== '')).size;
}
