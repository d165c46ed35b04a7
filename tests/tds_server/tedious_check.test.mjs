// The test server checked by an independent TDS client (tedious): if both
// this client and FreeTDS read its replies the same way, the server speaks
// TDS rather than merely agreeing with our own client.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { Connection, Request, TYPES } from 'tedious';
import { startServers, browserReply } from './server.mjs';
import { LOGIN } from './script.mjs';
import { EXPORT_DATABASE } from './script_export.mjs';

let servers;
const requests = [];

before(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tds-tls-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  const subject = ['-subj', '/CN=localhost', '-keyout', key, '-out', cert];
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', ...subject], { stdio: 'ignore' });
  servers = await startServers({ cert, key, log: (entry) => requests.push(entry) });
});
after(() => servers.close());

function connect(password = LOGIN.password, tls = false, database = 'shop') {
  const port = tls ? servers.tlsPort : servers.plainPort;
  const connection = new Connection({
    server: 'localhost',
    authentication: { type: 'default', options: { userName: LOGIN.user, password } },
    options: { port, encrypt: tls, trustServerCertificate: true, database, connectTimeout: 5000 },
  });
  return new Promise((resolve, reject) => {
    connection.on('connect', (error) => (error ? reject(error) : resolve(connection)));
    connection.connect();
  });
}

function run(connection, sql, params = []) {
  return new Promise((resolve) => {
    const rows = [];
    const columns = [];
    const infos = [];
    const envs = [];
    connection.removeAllListeners('infoMessage');
    connection.removeAllListeners('databaseChange');
    connection.on('infoMessage', (info) => infos.push(info.message));
    connection.on('databaseChange', (name) => envs.push(name));
    const request = new Request(sql, (error, rowCount) => resolve({ error, rowCount, rows, columns, infos, envs }));
    request.on('columnMetadata', (meta) => columns.push(meta.map((column) => [column.colName, column.type.name])));
    request.on('row', (cells) => rows.push(cells.map((cell) => cell.value)));
    for (const [name, type, value] of params) request.addParameter(name, type, value);
    if (params.length) connection.execSql(request);
    else connection.execSqlBatch(request);
  });
}

test('login: the test login is accepted with its database, any other is refused', async () => {
  const connection = await connect();
  assert.ok(requests.some((entry) => entry.kind === 'login' && entry.user === LOGIN.user && entry.database === 'shop'));
  connection.close();
  await assert.rejects(connect('wrong'), /Login failed for user 'pelmar'/);
});

test('tls: the handshake inside PRELOGIN packets, then the session encrypted', async () => {
  const connection = await connect(LOGIN.password, true);
  assert.deepEqual((await run(connection, 'SELECT 1 AS a')).rows, [[1]]);
  connection.close();
});

test('batches: columns, rows, counts, messages, environment changes and errors', async () => {
  const connection = await connect();
  const two = await run(connection, 'SELECT 1; SELECT 2, 3');
  assert.deepEqual(two.rows, [[1], [2, 3]]);
  assert.deepEqual(two.columns, [[['', 'Int']], [['', 'Int'], ['', 'Int']]]);

  const many = await run(connection, 'SELECT n FROM rows450');
  assert.equal(many.rows.length, 450);
  assert.deepEqual(many.rows.at(-1), [450]);

  const update = await run(connection, 'UPDATE t SET x = 1; UPDATE u SET y = 2');
  assert.equal(update.rowCount, 7);

  const print = await run(connection, "PRINT 'hello'; SELECT 1");
  assert.deepEqual(print.infos, ['hello']);

  const use = await run(connection, 'USE other');
  assert.deepEqual(use.envs, ['other']);

  const failure = await run(connection, 'SELECT 1/0');
  assert.equal(failure.error.number, 8134);
  assert.match(failure.error.message, /Divide by zero/);

  const types = await run(connection, 'SELECT * FROM all_types');
  const [cells] = types.rows;
  assert.equal(cells[0], 7);
  assert.equal(cells[1], null);
  assert.equal(cells[2], '9007199254740993');
  assert.equal(cells[3], true);
  assert.equal(cells[5], 12.34);
  assert.equal(cells[6], 1e38 - 1);
  assert.equal(cells[7], -1.5);
  assert.equal(cells[8].toLowerCase(), '0f8fad5b-d9cb-469f-a165-70867728950e');
  assert.equal(cells[9], 'héllo');
  assert.equal(cells[11].toISOString(), '2024-01-02T03:04:05.997Z');
  assert.equal(cells[13].toISOString(), '2024-01-02T03:04:05.000Z');
  assert.equal(cells[14].toISOString().slice(0, 10), '2024-01-02');
  assert.deepEqual([...cells[16]], [0, 1, 2]);
  assert.equal(cells[17], '<a/>');
  assert.equal(cells[18], 42);
  connection.close();
});

test('databases: the export database lists its own tables and rows, the others keep theirs', async () => {
  const listing = 'SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_SCHEMA, TABLE_NAME';
  const shop = await connect();
  assert.deepEqual((await run(shop, listing)).rows.map((row) => row[1]), ['items', 'v']);
  shop.close();
  const exported = await connect(LOGIN.password, false, EXPORT_DATABASE);
  assert.deepEqual((await run(exported, listing)).rows.map((row) => row[1]), ['items', 'people', 'tickets', 'v']);
  const people = await run(exported, 'SELECT [id], [name], [active] FROM [dbo].[people] ORDER BY [id]');
  assert.deepEqual(people.rows, [[1, "Zoë's café", true], [2, "it's", false], [3, '', true], [4, null, null]]);
  exported.close();
});

test('rpc: sp_executesql carries the statement, declarations and values', async () => {
  const connection = await connect();
  const result = await run(connection, 'SELECT 1 AS a', [['P1', TYPES.NVarChar, 'x'], ['P2', TYPES.Int, 5]]);
  assert.deepEqual(result.rows, [[1]]);
  const rpc = requests.findLast((entry) => entry.kind === 'rpc');
  assert.equal(rpc.procedure, 'sp_executesql');
  assert.equal(rpc.sql, 'SELECT 1 AS a');
  assert.match(rpc.declarations, /@P1 nvarchar\(\d+\), ?@P2 int/);
  assert.deepEqual(rpc.params, [{ name: '@P1', value: 'x' }, { name: '@P2', value: 5 }]);
  connection.close();
});

test('attention: a cancelled request ends and the connection stays usable', async () => {
  const connection = await connect();
  const slow = new Promise((resolve) => {
    let seen = 0;
    const request = new Request('SELECT n FROM slow_rows', (error) => resolve({ error, seen }));
    request.on('row', () => {
      seen += 1;
      if (seen === 3) connection.cancel();
    });
    connection.execSqlBatch(request);
  });
  const { error, seen } = await slow;
  assert.equal(error.code, 'ECANCEL');
  assert.ok(seen < 1000);
  assert.ok(requests.some((entry) => entry.kind === 'attention'));
  assert.deepEqual((await run(connection, 'SELECT 1 AS a')).rows, [[1]]);
  connection.close();
});

test('browser: an instance request gets its record with the TCP port', async () => {
  const socket = dgram.createSocket('udp4');
  const reply = await new Promise((resolve) => {
    socket.on('message', resolve);
    socket.send(Buffer.from('\x04sqlexpress', 'latin1'), servers.browserPort, '127.0.0.1');
  });
  socket.close();
  assert.equal(reply[0], 0x05);
  assert.equal(reply.readUInt16LE(1), reply.length - 3);
  assert.match(reply.subarray(3).toString(), new RegExp(`InstanceName;SQLEXPRESS;.*tcp;${servers.plainPort};;$`));
  assert.equal(browserReply(Buffer.from('\x04nothere', 'latin1'), 1), null);
});

test('bulk load: INSERT BULK, then the rows as typed values', async () => {
  const connection = await connect();
  requests.length = 0;
  const rowCount = await new Promise((resolve, reject) => {
    const bulk = connection.newBulkLoad('[dbo].[bt]', (error, count) => (error ? reject(error) : resolve(count)));
    bulk.addColumn('id', TYPES.Int, { nullable: true });
    bulk.addColumn('name', TYPES.NVarChar, { length: 4000, nullable: true });
    bulk.addColumn('amount', TYPES.Decimal, { precision: 10, scale: 2, nullable: true });
    bulk.addColumn('flag', TYPES.Bit, { nullable: true });
    bulk.addColumn('day', TYPES.Date, { nullable: true });
    bulk.addColumn('uid', TYPES.UniqueIdentifier, { nullable: true });
    connection.execBulkLoad(bulk, [
      { id: 1, name: 'Ünal', amount: 12.5, flag: true, day: new Date(Date.UTC(2024, 1, 29)), uid: '0b7c3e58-2a4f-4c55-9d21-6e4f5b0d7a10' },
      { id: 2, name: null, amount: -0.5, flag: false, day: null, uid: null },
    ]);
  });
  assert.equal(rowCount, 2);
  const bulk = requests.find((entry) => entry.kind === 'bulk');
  assert.deepEqual(bulk.columns, ['id', 'name', 'amount', 'flag', 'day', 'uid']);
  assert.deepEqual(bulk.rows, [
    [1, 'Ünal', '12.50', true, '2024-02-29', '0b7c3e58-2a4f-4c55-9d21-6e4f5b0d7a10'],
    [2, null, '-0.50', false, null, null],
  ]);
  connection.close();
});
