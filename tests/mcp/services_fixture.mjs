// The test servers of tests/services as the MCP tests use them: a database (or key prefix) of this process's own on
// PostgreSQL, MariaDB and Redis, a SQLite file, the saved connections that point at them with their passwords in the
// session's keyring, and the independent clients (psql, mariadb, redis-cli, sqlite3) that check what a call did.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const env = process.env;
export const servicesUp = Boolean(env.PELMAR_PG_PORT && env.PELMAR_MY_PORT && env.PELMAR_REDIS_PORT);
export const mustHaveServices = Boolean(env.CI || env.PELMAR_TEST_CI);

// A client's answer may be a server's whole log.
const run = (program, args, options = {}) =>
  execFileSync(program, args, { encoding: 'utf8', maxBuffer: 1 << 30, ...options }).trim();

export function psql(database, sql) {
  return run('psql', ['-X', '-At', '-v', 'ON_ERROR_STOP=1', '-h', env.PELMAR_PG_HOST, '-p', env.PELMAR_PG_PORT, '-U',
    env.PELMAR_PG_USER, '-d', database, '-c', sql], { env: { ...env, PGPASSWORD: env.PELMAR_PG_PASSWORD } });
}

export function mariadb(database, sql) {
  const args = ['-N', '-B', '-h', env.PELMAR_MY_HOST, '-P', env.PELMAR_MY_PORT, '-u', env.PELMAR_MY_USER];
  if (database) args.push(database);
  return run('mariadb', [...args, '-e', sql], { env: { ...env, MYSQL_PWD: env.PELMAR_MY_PASSWORD } });
}

// What the MariaDB server ran while `work` ran, from its general log written to its table: the statements (queries
// and executions of prepared ones) of every session but those of this process's client, each `{ thread, text }`, in
// the order the server took them. The log is the whole server's, and other tests may log at the same time: each
// opens a window of its own, the log goes off when the last one closes, and a caller tells its own sessions'
// statements by what they name.
export async function mariadbStatementsDuring(work) {
  const tag = `${process.pid}-${Math.random().toString(36).slice(2)}`;
  const locked = (sql) => mariadb(null, `DO GET_LOCK('pelmar_general_log', 60); ${sql}; DO RELEASE_LOCK('pelmar_general_log')`);
  const since = locked(`CREATE TABLE IF NOT EXISTS mysql.pelmar_log_windows (tag VARCHAR(100) PRIMARY KEY);
    INSERT INTO mysql.pelmar_log_windows VALUES ('${tag}'); SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1;
    SELECT NOW(6)`);
  try {
    await work();
  } finally {
    locked(`DELETE FROM mysql.pelmar_log_windows WHERE tag = '${tag}';
      SET GLOBAL general_log = (SELECT COUNT(*) > 0 FROM mysql.pelmar_log_windows)`);
  }
  const rows = mariadb(null, `SELECT thread_id, command_type, REPLACE(REPLACE(CAST(argument AS CHAR), '\\n', ' '),
    '\\t', ' ') FROM mysql.general_log WHERE event_time >= '${since}' AND command_type IN ('Query', 'Execute')
    AND thread_id NOT IN (SELECT thread_id FROM mysql.general_log WHERE argument LIKE '%general_log%')`)
    .split('\n').filter(Boolean).map((line) => line.split('\t'));
  return rows.map(([thread, , text]) => ({ thread, text }));
}

// The transactions among such statements: each the statements its session ran from its START TRANSACTION on, up to
// its end.
export function mariadbTransactions(statements) {
  const open = new Map();
  const transactions = [];
  for (const { thread, text } of statements) {
    if (/^\s*(start\s+transaction|begin)\b/i.test(text)) {
      open.set(thread, transactions.push([]) - 1);
    } else if (/^\s*(rollback|commit)\s*$/i.test(text)) {
      open.delete(thread);
    } else if (open.has(thread)) {
      transactions[open.get(thread)].push(text);
    }
  }
  return transactions;
}

export function redisCli(...words) {
  return run('redis-cli', ['-h', env.PELMAR_REDIS_HOST, '-p', env.PELMAR_REDIS_PORT, '-a', env.PELMAR_REDIS_PASSWORD,
    '--no-auth-warning', '--raw', ...words]);
}

export function sqlite(file, sql) {
  return run('sqlite3', [file, sql]);
}

export function storeSecret(account, secret) {
  run('secret-tool', ['store', '--label', `pelmar ${account}`, 'xdg:schema', 'dev.pelmar.app.Secret', 'service',
    'dev.pelmar.app', 'account', account], { input: secret });
}

// The saved connections of one data folder; each write replaces connections.json as the desktop would.
export class SavedConnections {
  constructor(dataDir) {
    this.file = join(dataDir, 'connections.json');
    this.list = [];
  }
  add(config) {
    this.list.push({ color: 'gray', isProduction: false, readOnly: false, mcpAccess: 'read',
      mcpAllowProductionWrites: false, ...config });
    this.write();
  }
  // Changes one connection's fields (by id) and writes the file.
  set(id, fields) {
    const index = this.list.findIndex((config) => config.id === id);
    this.list[index] = { ...this.list[index], ...fields };
    this.write();
  }
  write() {
    writeFileSync(this.file, JSON.stringify(this.list, null, 2));
  }
}

export function pgConnection(id, database, fields = {}) {
  storeSecret(id, env.PELMAR_PG_PASSWORD);
  return { id, name: `PG ${id}`, engine: 'postgres', host: env.PELMAR_PG_HOST, port: Number(env.PELMAR_PG_PORT),
    username: env.PELMAR_PG_USER, database, ...fields };
}

export function myConnection(id, database, fields = {}) {
  storeSecret(id, env.PELMAR_MY_PASSWORD);
  return { id, name: `My ${id}`, engine: 'mysql', host: env.PELMAR_MY_HOST, port: Number(env.PELMAR_MY_PORT),
    username: env.PELMAR_MY_USER, database, ...fields };
}

export function redisConnection(id, fields = {}) {
  storeSecret(id, env.PELMAR_REDIS_PASSWORD);
  return { id, name: `Redis ${id}`, engine: 'redis', host: env.PELMAR_REDIS_HOST,
    port: Number(env.PELMAR_REDIS_PORT), ...fields };
}

// The scripted TDS test server (tests/tds_server) as a saved SQL Server connection.
export function tdsConnection(id, fields = {}) {
  storeSecret(id, env.PELMAR_TDS_PASSWORD);
  return { id, name: `Tds ${id}`, engine: 'mssql', host: env.PELMAR_TDS_HOST, port: Number(env.PELMAR_TDS_PORT),
    username: env.PELMAR_TDS_USER, database: 'shop', tls: { mode: 'disable' }, ...fields };
}

export function sqliteConnection(id, file, fields = {}) {
  return { id, name: `Lite ${id}`, engine: 'sqlite', database: file, ...fields };
}

// The text of a tool result and whether it failed.
export async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  return { text: result.content[0].text, isError: result.isError === true };
}

// Every record of a data folder's audit log, oldest first.
export function auditRecords(dataDir) {
  const folder = join(dataDir, 'audit');
  return readdirSync(folder).filter((name) => name.endsWith('.jsonl')).sort()
    .flatMap((name) => readFileSync(join(folder, name), 'utf8').replace(/\0+$/, '').split('\n').filter(Boolean).map((line) => JSON.parse(line)));
}
