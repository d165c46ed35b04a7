// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { ConnectionConfig, ParsedConnection } from '../../bridge/commands';
import {
  buildRecord,
  changeEngine,
  fillFromParsed,
  initialFormState,
  mcpHint,
  newConnection,
  secondsToMs,
  shownFailure,
  tlsWarning,
  validate,
  type FormState,
} from './formModel';

function form(change: Partial<ConnectionConfig> = {}, isNew = true): FormState {
  return initialFormState({ ...newConnection('id-1'), ...change }, isNew);
}

const kPostgres: ConnectionConfig = {
  id: 'p',
  name: 'Saved',
  engine: 'postgres',
  color: 'gray',
  host: 'db',
  port: 5432,
  username: 'me',
  database: 'app',
  isProduction: false,
  tls: { mode: 'verify-full', trustServerCertificate: false },
};

describe('validate', () => {
  // prettier-ignore
  it.each([
    ['blank name', { name: '  ' }, false, { field: 'name', message: 'Give the connection a name.' }],
    ['SQLite without a file', { name: 'n', engine: 'sqlite', database: ' ' }, false, { field: 'database', message: 'Choose a SQLite database file.' }],
    ['SQLite with a file', { name: 'n', engine: 'sqlite', database: '/x.db', host: null }, false, null],
    ['blank host', { name: 'n', host: '' }, false, { field: 'host', message: 'Host is required.' }],
    ['port 0', { name: 'n', port: 0 }, false, { field: 'port', message: 'Port must be between 1 and 65535.' }],
    ['port 70000', { name: 'n', port: 70000 }, false, { field: 'port', message: 'Port must be between 1 and 65535.' }],
    ['no port', { name: 'n', port: null }, false, { field: 'port', message: 'Port must be between 1 and 65535.' }],
    ['tunnel without a host', { name: 'n' }, true, { field: 'sshHost', message: 'SSH host is required when using a tunnel.' }],
    ['a complete server', { name: 'n' }, false, null],
  ] as const)('%s', (_, change, sshOn, expected) => {
    const state = form(change as Partial<ConnectionConfig>);
    state.sshOn = sshOn;
    expect(validate(state)).toEqual(expected);
  });
});

describe('shownFailure', () => {
  const name = { field: 'name', message: 'Give the connection a name.' } as const;

  it('opens a new form on MySQL at its default port, with nothing to say yet', () => {
    const state = form();
    expect([state.config.engine, state.config.port]).toEqual(['mysql', 3306]);
    expect(validate(state)).toEqual(name);
    expect(shownFailure(validate(state), new Set(), false)).toBeNull();
  });

  it.each([
    ['untouched', [], false, null],
    ['another field typed in', ['host'], false, null],
    ['its field typed in', ['name'], false, name],
    ['Test or Save pressed', [], true, name],
  ] as const)('%s', (_, touched, attempted, expected) => {
    expect(shownFailure(name, new Set(touched), attempted)).toEqual(expected);
  });
});

describe('fillFromParsed', () => {
  const parsed = (change: Partial<ParsedConnection>): ParsedConnection => ({
    engine: 'postgres',
    name: 'from-url',
    ...change,
  });

  it('a sqlite URL into a PostgreSQL form clears the server fields and drops TLS and SSH', () => {
    const state = initialFormState(
      structuredClone({ ...kPostgres, ssh: { host: 'b', port: 22, username: 'u' } }),
      false,
    );
    fillFromParsed(state, parsed({ engine: 'sqlite', database: '/data/app.db' }));
    const record = buildRecord(state);
    expect(record).toMatchObject({ engine: 'sqlite', host: null, port: null, username: null, tls: null, ssh: null });
    expect(record.database).toBe('/data/app.db');
  });

  it('keeps a name already filled and takes the password', () => {
    const state = form({ name: 'Mine' });
    expect(fillFromParsed(state, parsed({ password: 'pw', host: 'h' }))).toBe('pw');
    expect(state.config).toMatchObject({ name: 'Mine', host: 'h', port: 5432, engine: 'postgres' });
  });

  it.each([
    ['same engine, no TLS in the URL: the form keeps its own', kPostgres.tls, parsed({}), { mode: 'verify-full' }],
    ['same engine, legacy form: the engine default', null, parsed({}), { mode: 'prefer' }],
    ['URL with TLS: laid over the default', kPostgres.tls, parsed({ tls: { mode: 'require' } }), { mode: 'require' }],
    ['another engine: its default', kPostgres.tls, parsed({ engine: 'mssql' }), { mode: 'require' }],
  ])('%s', (_, tls, url, expected) => {
    const state = initialFormState(structuredClone({ ...kPostgres, tls }), false);
    fillFromParsed(state, url);
    expect(state.tls).toMatchObject(expected);
  });
});

describe('changeEngine', () => {
  it('keeps a legacy connection legacy, except Redis which saves disable', () => {
    const state = initialFormState(structuredClone({ ...kPostgres, tls: null }), false);
    changeEngine(state, 'mysql', false);
    expect(buildRecord(state).tls).toBeNull();
    expect(state.config.port).toBe(3306);
    changeEngine(state, 'redis', false);
    expect(buildRecord(state).tls).toEqual({ mode: 'disable', trustServerCertificate: false });
  });

  it('gives a new connection the new engine default', () => {
    const state = form();
    changeEngine(state, 'mssql', true);
    expect(state.tls).toEqual({ mode: 'require', trustServerCertificate: false });
    changeEngine(state, 'sqlite', true);
    expect(state.config.port).toBeNull();
  });
});

describe('buildRecord', () => {
  it('sends the key path only for key-file authentication', () => {
    const state = form({ name: 'n' });
    state.sshOn = true;
    Object.assign(state.ssh, { host: 'bastion', username: 'me', keyPath: '~/.ssh/id', auth: 'password' });
    expect(buildRecord(state).ssh).toMatchObject({ host: 'bastion', auth: 'password', keyPath: null });
    state.ssh.auth = 'key';
    expect(buildRecord(state).ssh).toMatchObject({ auth: 'key', keyPath: '~/.ssh/id' });
  });

  it('drops the session limits an engine does not support', () => {
    const state = form({ engine: 'mssql', sessionDefaults: { statementTimeoutMs: 5, lockTimeoutMs: 7 } });
    expect(buildRecord(state).sessionDefaults).toEqual({ statementTimeoutMs: null, lockTimeoutMs: 7 });
  });
});

describe('secondsToMs', () => {
  it.each([
    ['2.5', 2500],
    ['60', 60000],
    ['0', null],
    ['-3', null],
    ['soon', null],
    ['', null],
  ])('%j seconds store %j', (text, expected) => {
    expect(secondsToMs(text)).toBe(expected);
  });
});

describe('mcpHint', () => {
  const config = (change: Partial<ConnectionConfig>): ConnectionConfig => ({ ...newConnection('x'), ...change });
  // prettier-ignore
  it.each([
    [{ isProduction: true, mcpAccess: 'off' }, true, 'Off by default for production — pick a level to let AI agents use this connection.', false],
    [{ isProduction: true, mcpAccess: 'off' }, false, 'Hidden from AI agents.', false],
    [{ readOnly: true, mcpAccess: 'full' }, false, 'Capped at Read while the connection is read-only.', false],
    [{ isProduction: true, mcpAccess: 'write' }, false, 'Production, exposed to AI agents at Write — but they can only read it until you allow writes below.', true],
    [{ isProduction: true, mcpAccess: 'write', mcpAllowProductionWrites: true }, false, 'Production, exposed to AI agents at Write: Read + INSERT / UPDATE.', true],
    [{}, false, 'SELECT, EXPLAIN and schema inspection only', false],
  ] as const)('%j', (change, autoOff, text, warn) => {
    expect(mcpHint(config(change as Partial<ConnectionConfig>), autoOff)).toEqual({ text, warn });
  });
});

describe('tlsWarning', () => {
  // prettier-ignore
  it.each([
    ['mssql', { mode: 'require', trustServerCertificate: true }, true, false, /impersonate the server/],
    ['postgres', { mode: 'verify-full' }, false, true, /verify-full checks the certificate against that name/],
    ['mssql', { mode: 'require', trustServerCertificate: false }, false, true, /it must name localhost/],
    ['mysql', { mode: 'require', clientCertPath: '/c.pem' }, false, false, /needs both the certificate and its key/],
    ['redis', { mode: 'verify-ca' }, false, false, /system trust store/],
    ['postgres', { mode: 'verify-ca', caPath: '/ca.pem' }, false, false, null],
  ] as const)('%s %j', (engine, tls, production, ssh, expected) => {
    const warning = tlsWarning(engine, tls, production, ssh);
    if (expected === null) expect(warning).toBeNull();
    else expect(warning).toMatch(expected);
  });
});
