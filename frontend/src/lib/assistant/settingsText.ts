// Words of the assistant and AI-agent settings.

import type { ConnectionConfig, McpAccess } from '../../bridge/commands';

export const kEfforts: readonly { id: string; label: string; line: string }[] = [
  { id: 'low', label: 'Low', line: 'Quick answers, lightest on your usage limits' },
  { id: 'medium', label: 'Medium', line: 'Balanced — the default' },
  { id: 'high', label: 'High', line: 'Deeper analysis, slower' },
  { id: 'xhigh', label: 'X-High', line: 'Deepest analysis, slowest — uses the most of your limits' },
];

export const kModelCards: readonly { id: string; name: string; line: string }[] = [
  { id: 'opus', name: 'Opus', line: 'Most capable — best for analysis and tricky SQL' },
  { id: 'sonnet', name: 'Sonnet', line: "Faster, and lighter on your plan's usage limits" },
];

export const kRowChoices = [25, 50, 100, 200, 500];
export const kTimeoutChoices = [15, 30, 60, 120, 300, 600];

/** Below a minute in seconds, else in minutes: "15 s", "1 min", "1.5 min". */
export function timeoutLabel(seconds: number): string {
  if (seconds < 60) return `${seconds} s`;
  const minutes = seconds / 60;
  return `${Number.isInteger(minutes) ? minutes : minutes.toFixed(1).replace(/\.0$/, '')} min`;
}

/** "Claude Pro" from a subscription type, "Claude subscription" for a claude.ai sign-in, else null. */
export function planLabel(cli: { subscriptionType?: string | null; authMethod?: string | null }): string | null {
  const type = cli.subscriptionType;
  if (type) return `Claude ${type.charAt(0).toUpperCase()}${type.slice(1)}`;
  return cli.authMethod === 'claude.ai' ? 'Claude subscription' : null;
}

export const kMcpLevels: readonly { value: McpAccess; label: string; detail: string }[] = [
  { value: 'off', label: 'Off', detail: 'Hidden from AI agents entirely' },
  { value: 'read', label: 'Read', detail: 'SELECT, EXPLAIN and schema inspection only' },
  { value: 'write', label: 'Write', detail: 'Read + INSERT / UPDATE' },
  { value: 'delete', label: 'Delete', detail: 'Write + DELETE rows' },
  { value: 'full', label: 'Full', detail: 'Delete + CREATE / ALTER / DROP / TRUNCATE, procedures' },
];

export const storedLevel = (connection: Pick<ConnectionConfig, 'mcpAccess'>): McpAccess =>
  connection.mcpAccess ?? 'read';

/** A read-only connection is capped at Read unless it is Off. */
export function effectiveLevel(connection: Pick<ConnectionConfig, 'mcpAccess' | 'readOnly'>): McpAccess {
  const level = storedLevel(connection);
  return connection.readOnly && level !== 'off' ? 'read' : level;
}

/** The warning about production connections AI agents can reach, or null when none can. */
export function exposedProductionWarning(connections: readonly ConnectionConfig[]): string | null {
  const exposed = connections.filter((item) => item.isProduction && effectiveLevel(item) !== 'off');
  if (exposed.length === 0) return null;
  const head = exposed.length === 1 ? 'A production connection is' : `${exposed.length} production connections are`;
  const names = exposed.map((item) => `${item.name} (${effectiveLevel(item)})`).join(', ');
  return `${head} exposed to AI agents: ${names}. Production connections are safest set to Off.`;
}

export type RoomsChoice = 'default' | 'on' | 'off';

export function roomsChoice(connection: Pick<ConnectionConfig, 'assistant'>): RoomsChoice {
  const stored = connection.assistant?.agentRooms;
  return stored === true ? 'on' : stored === false ? 'off' : 'default';
}

/** Whether a connection takes rooms: an explicit choice wins, else every connection but production. */
export function roomsOnFor(
  connection: Pick<ConnectionConfig, 'assistant' | 'isProduction'>,
  enabled: boolean,
): boolean {
  const choice = roomsChoice(connection);
  return enabled && (choice === 'on' || (choice === 'default' && !connection.isProduction));
}
