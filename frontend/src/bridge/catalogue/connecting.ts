// Connecting and SSH tunnel: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { ConnectionConfig } from './connections';
import type { ConnectionKind } from '../types';
import { row } from './rows';

export interface ConnectingApi {
  connect(id: string, database?: string | null): Promise<ConnectionKind>;
  disconnect(id: string): Promise<void>;
  forgetHostKey(host: string, port: number): Promise<void>;
  pingConnection(id: string): Promise<void>;
  reconnect(id: string): Promise<ConnectionKind>;
  testConnection(config: ConnectionConfig, password?: string | null, sshSecret?: string | null): Promise<void>;
}

export const connectingRows = {
  connect: row('connect', ['id', 'database']),
  disconnect: row('disconnect', ['id']),
  forgetHostKey: row('forget_host_key', ['host', 'port']),
  pingConnection: row('ping_connection', ['id']),
  reconnect: row('reconnect', ['id']),
  testConnection: row('test_connection', ['config', 'password', 'sshSecret']),
} satisfies RowsFor<ConnectingApi>;
