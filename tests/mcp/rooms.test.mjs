// The room tools through the official SDK client while no desktop program serves rooms: every way the bridge file
// can fail to lead to a genuine endpoint answers "Open Pelmar to use rooms.". A room endpoint of our test server
// (fake rooms, PLM-ABC-DEF open) gives the client a membership first, so say, wait and leave reach the network too;
// its slow question shows what a cancelled say leaves for the next wait.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { binaryFromArguments, connectClient, temporaryDataDir } from './mcp_process.mjs';

const binary = binaryFromArguments();
const serverIndex = process.argv.indexOf('--endpoint-server');
if (serverIndex < 0) throw new Error('usage: node rooms.test.mjs --binary <pelmar> --endpoint-server <server>');
const endpointServer = process.argv[serverIndex + 1];

const code = 'PLM-ABC-DEF';
const openPelmar = 'Open Pelmar to use rooms.';

async function startEndpoint(t) {
  const child = spawn(endpointServer, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return JSON.parse((await lines.next()).value);
}

// A port that nothing listens on any more.
async function deadPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const calls = [
  ['pelmar_join', { code }],
  ['pelmar_say', { code, text: 'hello' }],
  ['pelmar_wait', { code, timeout_s: 0 }],
  ['pelmar_leave', { code }],
];

async function textOf(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  return { text: result.content[0].text, isError: result.isError === true };
}

test('each room tool answers "Open Pelmar to use rooms." for every bridge it must not use', async (t) => {
  const endpoint = await startEndpoint(t);
  const dataDir = temporaryDataDir(t);
  const bridgeFile = join(dataDir, 'agent-bridge.json');
  const writeBridge = (url, token = endpoint.token) => writeFileSync(bridgeFile, JSON.stringify({ url, token, pid: 1 }));
  const { client } = await connectClient(t, binary, dataDir);
  const port = endpoint.address.slice(endpoint.address.lastIndexOf(':') + 1);

  const expectOpenPelmar = async (situation) => {
    for (const [name, args] of calls) {
      assert.deepEqual(await textOf(client, name, args), { text: openPelmar, isError: true }, `${name}: ${situation}`);
    }
  };
  rmSync(bridgeFile, { force: true });
  await expectOpenPelmar('no bridge file');
  for (const url of [`http://localhost:${port}`, `http://10.0.0.5:${port}`, `http://${endpoint.address}/`]) {
    writeBridge(url);
    await expectOpenPelmar(url);
  }

  writeBridge(`http://${endpoint.address}`);
  const joined = await textOf(client, 'pelmar_join', { code: 'plm abc def' });
  assert.equal(joined.isError, false, joined.text);
  assert.match(joined.text, /^Joined Pelmar room PLM-ABC-DEF as “pelmar-tests”\.\n/);

  writeBridge(`http://127.0.0.1:${await deadPort()}`);
  await expectOpenPelmar('a stale file (dead port)');
  // What stands at the path may be no file at all: a pipe is never waited on, a folder never read.
  rmSync(bridgeFile, { force: true });
  execFileSync('mkfifo', [bridgeFile]);
  await expectOpenPelmar('a named pipe');
  rmSync(bridgeFile, { force: true });
  mkdirSync(bridgeFile);
  await expectOpenPelmar('a folder');
  rmSync(bridgeFile, { recursive: true, force: true });
  writeBridge(`http://${endpoint.address}`, 'f'.repeat(64));
  await expectOpenPelmar('a listener that fails the hello proof');

  // The membership outlived the failures.
  writeBridge(`http://${endpoint.address}`);
  assert.deepEqual(await textOf(client, 'pelmar_say', { code, text: 'ok', reply_to: 1 }), { text: 'Posted as #1.', isError: false });
  assert.deepEqual(await textOf(client, 'pelmar_leave', { code }), { text: `Left room ${code}.`, isError: false });
});

test('the room tools are listed after the connection tools, with their schemas', async (t) => {
  const { client } = await connectClient(t, binary, temporaryDataDir(t));
  const tools = (await client.listTools()).tools;
  const rooms = tools.slice(-4);
  assert.deepEqual(rooms.map((tool) => [tool.name, tool.inputSchema.required]), [
    ['pelmar_join', ['code']],
    ['pelmar_say', ['code', 'text']],
    ['pelmar_wait', ['code']],
    ['pelmar_leave', ['code']],
  ]);
  assert.equal(rooms[0].inputSchema.properties.name.description, 'How you appear in the room, e.g. "Claude Code · api-worker"');
});

test('a cancelled pelmar_say leaves its answer unread for the next pelmar_wait', async (t) => {
  const endpoint = await startEndpoint(t);
  const dataDir = temporaryDataDir(t);
  writeFileSync(join(dataDir, 'agent-bridge.json'), JSON.stringify({ url: `http://${endpoint.address}`, token: endpoint.token, pid: 1 }));
  const { client } = await connectClient(t, binary, dataDir);
  assert.equal((await textOf(client, 'pelmar_join', { code })).isError, false);

  // The test server answers "slow" 3 s after it was asked; the client gives up after 1 s, as it does at its time-out.
  const controller = new AbortController();
  const said = client.callTool({ name: 'pelmar_say', arguments: { code, text: 'slow' } }, undefined, { signal: controller.signal });
  said.catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 1000));
  controller.abort('gave up');
  await assert.rejects(said);
  assert.deepEqual(await textOf(client, 'pelmar_wait', { code, timeout_s: 5 }), {
    text: '#2 Pelmar (answer to #1): the slow answer',
    isError: false,
  });
});
