// What the connection form computes without a view: the per-engine defaults, the
// fill from a parsed URL, validation, the record sent to test and save, and the
// texts that depend on the settings.

import type {
  ConnectionConfig,
  McpAccess,
  ParsedConnection,
  SessionDefaults,
  SshAuth,
  TlsConfig,
  TlsMode,
} from '../../bridge/commands';
import { engineDisplay } from '../../lib/engines';

export interface SshForm {
  host: string;
  port: number | null;
  username: string;
  keyPath: string;
  auth: SshAuth;
  hostAlias: string | null;
  proxyJump: string | null;
}

/** The edited record plus the form's own state of the SSH and TLS sections. */
export interface FormState {
  config: ConnectionConfig;
  sshOn: boolean;
  ssh: SshForm;
  /** Explicit TLS settings; null for a legacy connection (saved before TLS settings existed). */
  tls: TlsConfig | null;
}

export type FieldName = 'name' | 'database' | 'host' | 'port' | 'sshHost';

export interface ValidationFailure {
  field: FieldName;
  message: string;
}

export function defaultPort(engine: string): number | null {
  return engineDisplay(engine).defaultPort;
}

export function defaultTls(engine: string): TlsConfig | null {
  switch (engine) {
    case 'sqlite':
      return null;
    case 'redis':
      return { mode: 'disable', trustServerCertificate: false };
    case 'mssql':
      return { mode: 'require', trustServerCertificate: false };
    default:
      return { mode: 'prefer', trustServerCertificate: false };
  }
}

/** What the TLS card shows for a legacy connection. */
export function legacyTls(engine: string, isProduction: boolean): TlsConfig | null {
  const shown = defaultTls(engine);
  if (shown !== null && engine === 'mssql') shown.trustServerCertificate = !isProduction;
  return shown;
}

export function shownTls(state: FormState): TlsConfig | null {
  return state.tls ?? legacyTls(String(state.config.engine), state.config.isProduction);
}

// prettier-ignore
export const kTlsModes: readonly { value: TlsMode; label: string }[] = [
  { value: 'disable', label: 'Off' }, { value: 'prefer', label: 'Prefer' }, { value: 'require', label: 'Require' },
  { value: 'verify-ca', label: 'Verify CA' }, { value: 'verify-full', label: 'Verify full' },
];

export function tlsModesFor(engine: string): readonly { value: TlsMode; label: string }[] {
  if (engine === 'sqlite') return [];
  return engine === 'redis' ? kTlsModes.filter((mode) => mode.value !== 'prefer') : kTlsModes;
}

export function sessionLimits(engine: string): { statement: boolean; lock: boolean } {
  if (engine === 'postgres' || engine === 'mysql') return { statement: true, lock: true };
  if (engine === 'mssql') return { statement: false, lock: true };
  return { statement: false, lock: false };
}

// prettier-ignore
export const kMcpLevels: readonly { value: McpAccess; label: string; explanation: string }[] = [
  { value: 'off', label: 'Off', explanation: 'Hidden from AI agents entirely' },
  { value: 'read', label: 'Read', explanation: 'SELECT, EXPLAIN and schema inspection only' },
  { value: 'write', label: 'Write', explanation: 'Read + INSERT / UPDATE' },
  { value: 'delete', label: 'Delete', explanation: 'Write + DELETE rows' },
  { value: 'full', label: 'Full', explanation: 'Delete + CREATE / ALTER / DROP / TRUNCATE, procedures' },
];

export function mcpLevel(value: McpAccess | undefined) {
  return kMcpLevels.find((level) => level.value === (value ?? 'read')) ?? kMcpLevels[1]!;
}

/** What agents may do: Read on a read-only connection unless Off. */
export function effectiveMcpAccess(connection: Pick<ConnectionConfig, 'readOnly' | 'mcpAccess'>): McpAccess {
  const level = connection.mcpAccess ?? 'read';
  return connection.readOnly === true && level !== 'off' ? 'read' : level;
}

export function newConnection(id: string): ConnectionConfig {
  return {
    id,
    name: '',
    engine: 'mysql',
    color: 'gray',
    host: '127.0.0.1',
    port: 3306,
    username: '',
    database: '',
    isProduction: false,
    ssh: null,
  };
}

export function initialFormState(config: ConnectionConfig, isNew: boolean): FormState {
  const saved = config.ssh ?? null;
  return {
    config,
    sshOn: saved !== null,
    ssh: {
      host: saved?.host ?? '',
      port: saved?.port ?? 22,
      username: saved?.username ?? '',
      keyPath: saved?.keyPath ?? '',
      auth: saved?.auth ?? (saved?.keyPath ? 'key' : 'password'),
      hostAlias: saved?.hostAlias ?? null,
      proxyJump: saved?.proxyJump ?? null,
    },
    tls: config.tls ? structuredClone(config.tls) : isNew ? defaultTls(String(config.engine)) : null,
  };
}

/** Clicking another engine tile. A legacy connection stays legacy. */
export function changeEngine(state: FormState, engine: string, isNew: boolean): void {
  state.config.engine = engine;
  state.config.port = defaultPort(engine);
  if (state.tls !== null || isNew) state.tls = defaultTls(engine);
}

/** Lays a parsed URL over the form; answers the password that came with it, if any. */
export function fillFromParsed(state: FormState, parsed: ParsedConnection): string | null {
  const config = state.config;
  const engineChanged = parsed.engine !== config.engine;
  config.engine = parsed.engine;
  if (config.name.trim() === '') config.name = parsed.name;
  config.database = parsed.database ?? '';
  if (parsed.engine === 'sqlite') {
    config.host = null;
    config.port = null;
    config.username = null;
    state.tls = null;
    state.sshOn = false;
  } else {
    config.host = parsed.host || '127.0.0.1';
    config.port = parsed.port ?? defaultPort(String(parsed.engine));
    config.username = parsed.username ?? '';
    const engineDefault = defaultTls(String(parsed.engine));
    if (parsed.tls) state.tls = { ...(engineDefault ?? { mode: 'prefer' }), ...parsed.tls } as TlsConfig;
    else if (engineChanged || state.tls === null) state.tls = engineDefault;
  }
  return parsed.password ? parsed.password : null;
}

function blank(value: string | null | undefined): boolean {
  return (value ?? '').trim() === '';
}

/** The first failing rule, or null. */
export function validate(state: FormState): ValidationFailure | null {
  const config = state.config;
  if (blank(config.name)) return { field: 'name', message: 'Give the connection a name.' };
  if (config.engine === 'sqlite') {
    if (blank(config.database)) return { field: 'database', message: 'Choose a SQLite database file.' };
    return null;
  }
  if (blank(config.host)) return { field: 'host', message: 'Host is required.' };
  const port = config.port;
  if (typeof port !== 'number' || !Number.isFinite(port) || port < 1 || port > 65535) {
    return { field: 'port', message: 'Port must be between 1 and 65535.' };
  }
  if (state.sshOn && blank(state.ssh.host)) {
    return { field: 'sshHost', message: 'SSH host is required when using a tunnel.' };
  }
  return null;
}

/** The input each validation rule names, by the rule's field. */
const kFieldInputs: Readonly<Record<FieldName, string>> = {
  name: 'form-name',
  database: 'form-database',
  host: 'form-host',
  port: 'form-port',
  sshHost: 'form-ssh-host',
};

export function fieldInputId(field: FieldName): string {
  return kFieldInputs[field];
}

export function fieldOfInput(id: string): FieldName | null {
  return (Object.keys(kFieldInputs) as FieldName[]).find((field) => kFieldInputs[field] === id) ?? null;
}

/**
 * The validation failure to show: none on a form the user has not yet worked on, so a new form opens clean; once
 * Test or Save was pressed every failure shows, before that only one of a field the user has typed in.
 */
export function shownFailure(
  failure: ValidationFailure | null,
  touched: ReadonlySet<FieldName>,
  attempted: boolean,
): ValidationFailure | null {
  if (failure === null) return null;
  return attempted || touched.has(failure.field) ? failure : null;
}

/** The record sent to test and save. */
export function buildRecord(state: FormState): ConnectionConfig {
  const config = JSON.parse(JSON.stringify(state.config)) as ConnectionConfig;
  const engine = String(config.engine);
  const ssh = state.ssh;
  config.ssh =
    state.sshOn && engine !== 'sqlite'
      ? {
          host: ssh.host.trim(),
          port: ssh.port ?? 22,
          username: ssh.username,
          keyPath: ssh.auth === 'key' && ssh.keyPath.trim() !== '' ? ssh.keyPath.trim() : null,
          auth: ssh.auth,
          hostAlias: ssh.hostAlias,
          proxyJump: ssh.proxyJump,
        }
      : null;
  if (engine === 'sqlite') config.tls = null;
  else if (engine === 'redis') config.tls = state.tls ?? { mode: 'disable', trustServerCertificate: false };
  else config.tls = state.tls;
  if (engine === 'sqlite') {
    config.host = null;
    config.port = null;
    config.username = null;
  }
  config.sessionDefaults = limitsFor(engine, config.sessionDefaults ?? null);
  return config;
}

function limitsFor(engine: string, limits: SessionDefaults | null): SessionDefaults {
  const supported = sessionLimits(engine);
  return {
    statementTimeoutMs: supported.statement ? (limits?.statementTimeoutMs ?? null) : null,
    lockTimeoutMs: supported.lock ? (limits?.lockTimeoutMs ?? null) : null,
  };
}

/** A seconds field: a finite number above 0 becomes whole milliseconds, anything else none. */
export function secondsToMs(text: string): number | null {
  if (text.trim() === '') return null;
  const seconds = Number(text);
  return Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds * 1000) : null;
}

export function msToSeconds(ms: number | null | undefined): string {
  return typeof ms === 'number' ? String(ms / 1000) : '';
}

export interface McpHint {
  text: string;
  warn: boolean;
}

export function mcpHint(config: ConnectionConfig, autoOff: boolean): McpHint {
  const level = mcpLevel(config.mcpAccess);
  const production = config.isProduction;
  const warn = production && level.value !== 'off';
  if (production && level.value === 'off') {
    return {
      text: autoOff
        ? 'Off by default for production — pick a level to let AI agents use this connection.'
        : 'Hidden from AI agents.',
      warn,
    };
  }
  if (config.readOnly === true && level.value !== 'off') {
    return { text: 'Capped at Read while the connection is read-only.', warn };
  }
  if (production && level.value !== 'read' && config.mcpAllowProductionWrites !== true) {
    return {
      text: `Production, exposed to AI agents at ${level.label} — but they can only read it until you allow writes below.`,
      warn,
    };
  }
  if (production) return { text: `Production, exposed to AI agents at ${level.label}: ${level.explanation}.`, warn };
  return { text: level.explanation, warn };
}

/** The description under the TLS card's title. */
export function tlsDescription(engine: string, tls: TlsConfig): string {
  if (engine === 'mssql') {
    const first =
      tls.mode === 'disable'
        ? 'Only the login is encrypted (SQL Server always encrypts it).'
        : tls.mode === 'prefer'
          ? 'Encrypted when the server supports it.'
          : 'Encryption required.';
    if (tls.trustServerCertificate === true) {
      return `${first} The server's certificate is accepted without checking — only for servers you control.`;
    }
    const trust = tls.caPath ? ' and signed by the CA file' : ' (system trust store)';
    return `${first} The server's certificate must be valid for the host name${trust}.`;
  }
  const redis = engine === 'redis';
  switch (tls.mode) {
    case 'disable':
      return redis ? 'Plain TCP.' : 'No encryption.';
    case 'prefer':
      return "Encrypted when the server offers it; the certificate isn't checked.";
    case 'require':
      return "Always encrypted; the certificate isn't checked (protects against eavesdropping, not impersonation).";
    case 'verify-ca':
      return redis
        ? 'Encrypted; the certificate must chain to the CA (Redis also checks the host name).'
        : "Encrypted; the certificate must chain to the CA. The host name isn't checked.";
    default:
      return 'Encrypted; the certificate must chain to the CA and name this host. Recommended.';
  }
}

/** At most one warning, the first that applies. */
export function tlsWarning(engine: string, tls: TlsConfig, isProduction: boolean, sshOn: boolean): string | null {
  const mssql = engine === 'mssql';
  const trust = tls.trustServerCertificate === true;
  if (mssql && isProduction && trust) {
    return 'Trusting the certificate on a production connection means anyone on the network path could impersonate the server. Use its CA file instead.';
  }
  if (sshOn && tls.mode === 'verify-full' && !mssql) {
    return 'Through an SSH tunnel the driver connects to 127.0.0.1, so verify-full checks the certificate against that name. Use Verify CA, or a certificate that names localhost.';
  }
  if (sshOn && mssql && !trust) {
    return "Through an SSH tunnel SQL Server's certificate is checked against 127.0.0.1 — it must name localhost, or turn on Trust server certificate.";
  }
  if (!mssql && Boolean(tls.clientCertPath) !== Boolean(tls.clientKeyPath)) {
    return 'A client certificate needs both the certificate and its key file.';
  }
  if (!mssql && tls.mode === 'verify-ca' && !tls.caPath) {
    return 'Verify CA without a CA file uses the system trust store — a private CA needs its file.';
  }
  return null;
}
