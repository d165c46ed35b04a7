// Connection profiles: the saved connection and what fills it, the functions the page calls
// and the rows they are derived from. A saved connection never holds a secret.

import type { RowsFor } from '../commandRows';
import { row } from './rows';

export type Engine = 'postgres' | 'mysql' | 'mssql' | 'sqlite' | 'redis';
export type EnvColor = 'gray' | 'green' | 'amber' | 'red' | 'blue';
export type McpAccess = 'off' | 'read' | 'write' | 'delete' | 'full';
export type TlsMode = 'disable' | 'prefer' | 'require' | 'verify-ca' | 'verify-full';
export type SshAuth = 'password' | 'key' | 'agent';
export interface SshConfig {
  host: string;
  port: number;
  username: string;
  keyPath?: string | null;
  auth?: SshAuth | null;
  hostAlias?: string | null;
  proxyJump?: string | null;
}
export interface TlsConfig {
  mode: TlsMode;
  caPath?: string | null;
  clientCertPath?: string | null;
  clientKeyPath?: string | null;
  trustServerCertificate?: boolean;
}
export interface SessionDefaults {
  statementTimeoutMs?: number | null;
  lockTimeoutMs?: number | null;
}
export interface AssistantProfile {
  contextMd: string;
  contextFile: string | null;
  redact: string[];
  allow: string[];
  dataMode: 'full' | 'schemaAndNumbers';
  allowOnProduction: boolean;
  allowAnalyze: boolean;
  timeoutSecs: number;
  [field: string]: unknown;
}
/** A saved connection; it never holds a secret. */
export interface ConnectionConfig {
  id: string;
  name: string;
  engine: Engine | string;
  color: EnvColor | string;
  host?: string | null;
  port?: number | null;
  username?: string | null;
  database?: string | null;
  isProduction: boolean;
  readOnly?: boolean;
  mcpAccess?: McpAccess;
  mcpAllowProductionWrites?: boolean;
  ssh?: SshConfig | null;
  tls?: TlsConfig | null;
  sessionDefaults?: SessionDefaults | null;
  assistant?: Partial<AssistantProfile> | null;
}
/** What parse_connection_url answers (and each candidate of parse_env_file). */
export interface ParsedConnection {
  engine: Engine | string;
  host?: string | null;
  port?: number | null;
  username?: string | null;
  password?: string | null;
  database?: string | null;
  name: string;
  tls?: Partial<TlsConfig> | null;
  warnings?: string[];
}
export interface EnvFileCandidates {
  candidates: { connection: ParsedConnection; source: string }[];
  skipped: string[];
}
export interface SshHost {
  alias: string;
  hostName?: string | null;
  user?: string | null;
  port?: number | null;
  identityFile?: string | null;
  proxyJump?: string | null;
}
export interface SshHosts {
  hosts: SshHost[];
  notes: string[];
}
export interface ConnectionImportItem {
  config: ConnectionConfig;
  originalId?: string | null;
  nameTaken: boolean;
  resets: string[];
  repick: string[];
}
export interface ConnectionImportPreview {
  token: string;
  items: ConnectionImportItem[];
  skipped: string[];
}

export interface ConnectionsApi {
  applyConnectionImport(token: string, keep: number[]): Promise<ConnectionConfig[]>;
  deleteConnection(id: string): Promise<void>;
  duplicateConnection(id: string): Promise<ConnectionConfig>;
  exportConnections(ids: string[], path: string): Promise<number>;
  listConnections(): Promise<ConnectionConfig[]>;
  listSshHosts(): Promise<SshHosts>;
  parseConnectionUrl(url: string): Promise<ParsedConnection>;
  parseEnvFile(path: string): Promise<EnvFileCandidates>;
  previewConnectionImport(path: string): Promise<ConnectionImportPreview>;
  saveConnection(config: ConnectionConfig, password?: string | null, sshSecret?: string | null): Promise<void>;
}

export const connectionsRows = {
  applyConnectionImport: row('apply_connection_import', ['token', 'keep']),
  deleteConnection: row('delete_connection', ['id']),
  duplicateConnection: row('duplicate_connection', ['id']),
  exportConnections: row('export_connections', ['ids', 'path']),
  listConnections: row('list_connections', []),
  listSshHosts: row('list_ssh_hosts', []),
  parseConnectionUrl: row('parse_connection_url', ['url']),
  parseEnvFile: row('parse_env_file', ['path']),
  previewConnectionImport: row('preview_connection_import', ['path']),
  saveConnection: row('save_connection', ['config', 'password', 'sshSecret']),
} satisfies RowsFor<ConnectionsApi>;
