// The MCP server's framing and dispatch as a client sees them on the pipe: bad input of every kind is answered as
// the protocol says, the process never crashes and ends with status 0 at the end of its input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { binaryFromArguments, connectClient, runRaw, temporaryDataDir } from './mcp_process.mjs';

const binary = binaryFromArguments();
const line = (value) => JSON.stringify(value) + '\n';
const byId = (replies) => new Map(replies.map((reply) => [JSON.stringify(reply.id), reply]));

test('bad lines get the protocol answers and the server goes on', async (t) => {
  const result = await runRaw(binary, temporaryDataDir(t), [
    '\n',
    ' \t \n',
    '{\n',
    '[1,2]\n',
    '[{"jsonrpc":"2.0","id":90,"method":"ping"}]\n',
    '42\n',
    line({ jsonrpc: '2.0', method: 'tools/list' }),
    line({ jsonrpc: '2.0', id: 1, method: 'no/such' }),
    line({ jsonrpc: '2.0', id: 2, method: 'tools/call' }),
    line({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 42, arguments: 'x' } }),
    line({ jsonrpc: '2.0', id: 4, method: 'notifications/cancelled', params: { requestId: 1 } }),
    line({ jsonrpc: '2.0', id: 'abc', method: 'ping' }) .replace('\n', '\r\n'),
    '{"jsonrpc":"2.0","id":5,"method":"ping"}',
  ]);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.unterminated, '');
  const parseErrors = result.replies.filter((reply) => reply.error?.code === -32700);
  assert.equal(parseErrors.length, 1);
  assert.equal(parseErrors[0].id, null);
  assert.match(parseErrors[0].error.message, /^parse error: .*line 1, column 2/);
  const replies = byId(result.replies.filter((reply) => reply.id !== null));
  assert.deepEqual([...replies.keys()].sort(), ['"abc"', '1', '2', '3', '5']);
  assert.deepEqual(replies.get('1').error, { code: -32601, message: 'method not found: no/such' });
  for (const id of ['2', '3']) {
    assert.deepEqual(replies.get(id).result, { content: [{ type: 'text', text: 'unknown tool: ' }], isError: true });
  }
  assert.deepEqual(replies.get('"abc"').result, {});
  assert.deepEqual(replies.get('5').result, {});
});

test('a 100 MB line is refused with -32700 and the next request is answered', async (t) => {
  const chunk = Buffer.alloc(1 << 20, 'x');
  const chunks = [line({ jsonrpc: '2.0', id: 1, method: 'ping' })];
  for (let index = 0; index < 100; ++index) chunks.push(chunk);
  chunks.push('\n', line({ jsonrpc: '2.0', id: 2, method: 'ping' }));
  const result = await runRaw(binary, temporaryDataDir(t), chunks);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.replies.length, 3);
  assert.deepEqual(result.replies[0], { id: 1, jsonrpc: '2.0', result: {} });
  assert.equal(result.replies[1].error.code, -32700);
  assert.equal(result.replies[1].id, null);
  assert.match(result.replies[1].error.message, /^parse error: the line is longer than 16 MiB/);
  assert.deepEqual(result.replies[2], { id: 2, jsonrpc: '2.0', result: {} });
});

test('bytes that are not UTF-8 end the input: earlier requests are answered, later ones never read', async (t) => {
  const result = await runRaw(binary, temporaryDataDir(t), [
    line({ jsonrpc: '2.0', id: 1, method: 'ping' }),
    Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]),
    line({ jsonrpc: '2.0', id: 2, method: 'ping' }),
  ]);
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(result.replies, [{ id: 1, jsonrpc: '2.0', result: {} }]);
});

test('10,000 requests in one burst are all answered, each once', async (t) => {
  let burst = '';
  for (let id = 0; id < 10_000; ++id) {
    burst += line({ jsonrpc: '2.0', id, method: id % 2 ? 'ping' : 'tools/list' });
  }
  const result = await runRaw(binary, temporaryDataDir(t), [burst]);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.replies.length, 10_000);
  assert.equal(new Set(result.replies.map((reply) => reply.id)).size, 10_000);
  const lists = new Set(result.replies.filter((reply) => reply.id % 2 === 0).map((reply) => JSON.stringify(reply.result)));
  assert.equal(lists.size, 1);
});

test('the SDK client initializes, lists the same tools each time and is never answered for notifications', async (t) => {
  const { client, transport } = await connectClient(t, binary, temporaryDataDir(t));
  assert.equal(client.getServerVersion().name, 'pelmar');
  assert.equal(client.getServerVersion().version, '0.5.0');
  assert.match(client.getInstructions(), /^Pelmar exposes the database connections/);
  const unexpected = [];
  transport.onmessage = ((original) => (message) => {
    if (message.id === undefined || message.id === null) unexpected.push(message);
    original(message);
  })(transport.onmessage);
  const first = await client.listTools();
  const second = await client.listTools();
  assert.equal(JSON.stringify(second), JSON.stringify(first));
  assert.equal(first.tools[0].name, 'list_connections');
  await client.notification({ method: 'notifications/cancelled', params: { requestId: 12345, reason: 'test' } });
  await client.notification({ method: 'notifications/initialized' });
  await client.ping();
  const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
  assert.equal(unknown.isError, true);
  assert.deepEqual(unknown.content, [{ type: 'text', text: 'unknown tool: no_such_tool' }]);
  assert.deepEqual(unexpected, []);
});

test('ids come back byte for byte, however the client spelled them', async (t) => {
  const ids = ['18446744073709551617', '-1', '1.5e3', '1234567890123456789012345678901234567890', '"r\\u00e9q-1"'];
  const chunks = ids.map((id) => `{"jsonrpc":"2.0","id":${id},"method":"ping"}\n`);
  // A tool call's reply, answered from another thread, keeps it too.
  chunks.push('{"jsonrpc":"2.0","id":18446744073709551619,"method":"tools/call","params":{"name":"nope"}}\n');
  const result = await runRaw(binary, temporaryDataDir(t), chunks);
  assert.equal(result.code, 0, result.stderr);
  const lines = result.raw.split('\n').filter(Boolean);
  for (const id of ids) assert.ok(lines.includes(`{"id":${id},"jsonrpc":"2.0","result":{}}`), `${id}: ${result.raw}`);
  assert.ok(lines.some((line) => line.includes('"id":18446744073709551619,') && line.includes('unknown tool: nope')), result.raw);
});
