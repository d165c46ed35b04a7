import { describe, expect, it } from 'vitest';
import type { ConnectionConfig } from '../../bridge/commands';
import { effectiveLevel, exposedProductionWarning, planLabel, roomsOnFor, timeoutLabel } from './settingsText';

const conn = (name: string, fields: Partial<ConnectionConfig>): ConnectionConfig =>
  ({ id: name, name, engine: 'postgres', color: 'red', isProduction: false, ...fields }) as ConnectionConfig;

describe('MCP levels', () => {
  it.each<[string, Partial<ConnectionConfig>, string]>([
    ['no stored level reads', {}, 'read'],
    ['read-only caps full at read', { readOnly: true, mcpAccess: 'full' }, 'read'],
    ['read-only keeps off', { readOnly: true, mcpAccess: 'off' }, 'off'],
    ['write stays write', { mcpAccess: 'write' }, 'write'],
  ])('%s', (_name, fields, level) => expect(effectiveLevel(conn('a', fields))).toBe(level));

  it.each<[string, ConnectionConfig[], string | null]>([
    ['none exposed', [conn('a', { isProduction: true, mcpAccess: 'off' }), conn('b', {})], null],
    [
      'one, at read by default',
      [conn('Prod', { isProduction: true })],
      'A production connection is exposed to AI agents: Prod (read). Production connections are safest set to Off.',
    ],
    [
      'two, one capped',
      [
        conn('P1', { isProduction: true, readOnly: true, mcpAccess: 'full' }),
        conn('P2', { isProduction: true, mcpAccess: 'write' }),
      ],
      '2 production connections are exposed to AI agents: P1 (read), P2 (write). Production connections are safest set to Off.',
    ],
  ])('warning: %s', (_name, list, text) => expect(exposedProductionWarning(list)).toBe(text));
});

describe('labels', () => {
  it.each<[number, string]>([
    [15, '15 s'],
    [60, '1 min'],
    [90, '1.5 min'],
    [600, '10 min'],
  ])('%i seconds', (seconds, text) => expect(timeoutLabel(seconds)).toBe(text));

  it.each<[Record<string, string>, string | null]>([
    [{ subscriptionType: 'max' }, 'Claude Max'],
    [{ authMethod: 'claude.ai' }, 'Claude subscription'],
    [{ authMethod: 'api-key' }, null],
  ])('plan of %j', (cli, text) => expect(planLabel(cli)).toBe(text));
});

describe('agent rooms per connection', () => {
  it.each<[string, Partial<ConnectionConfig>, boolean, boolean]>([
    ['default on a development connection', {}, true, true],
    ['default on production', { isProduction: true }, true, false],
    ['on, production', { isProduction: true, assistant: { agentRooms: true } }, true, true],
    ['off', { assistant: { agentRooms: false } }, true, false],
    ['null counts as default', { isProduction: true, assistant: { agentRooms: null } }, true, false],
    ['on but the global switch off', { assistant: { agentRooms: true } }, false, false],
  ])('%s', (_, fields, enabled, on) => {
    expect(roomsOnFor(conn('c', fields), enabled)).toBe(on);
  });
});
