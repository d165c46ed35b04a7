// The room endpoint on the wire, from a client that signs on its own with node:crypto: the hello and a numbered
// session, the replies the endpoint decides itself (status, body, signature, close), its slots and time limits,
// and the attempt guard. The endpoint runs in our test server with fake rooms; PLM-ABC-DEF is the open room.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, createHmac, randomBytes } from 'node:crypto';
import { connect } from 'node:net';
import { createInterface } from 'node:readline';

const serverIndex = process.argv.indexOf('--server');
if (serverIndex < 0) throw new Error('usage: node wire.test.mjs --server <room_endpoint_test_server>');
const serverBinary = process.argv[serverIndex + 1];

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const hmac = (token, text) => createHmac('sha256', Buffer.from(token, 'ascii')).update(text, 'utf8').digest('hex');
const helloProof = (token, cn, sn) => hmac(token, `pelmar-room-srv-v1|${cn}|${sn}`);
const requestSignature = (token, sn, seq, body) => hmac(token, `pelmar-room-req-v1|${sn}|${seq}|${sha256(body)}`);
const replySignature = (token, sn, seq, body) => hmac(token, `pelmar-room-rsp1|${sn}|${seq}|${sha256(body)}`);

// The test server; its clock moves with advance(seconds).
async function startServer(t) {
  const child = spawn(serverBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const { address, token } = JSON.parse((await lines.next()).value);
  const [host, port] = [address.slice(0, address.lastIndexOf(':')), Number(address.slice(address.lastIndexOf(':') + 1))];
  const advance = async (seconds) => {
    child.stdin.write(`advance ${seconds}\n`);
    assert.equal((await lines.next()).value, 'ok');
  };
  return { host, port, token, advance };
}

// One connection, reading whole replies; `closed` settles when the endpoint ends it.
class Peer {
  static open(server) {
    return new Promise((resolve, reject) => {
      const socket = connect(server.port, server.host, () => resolve(new Peer(socket, server)));
      socket.once('error', reject);
    });
  }
  constructor(socket, server) {
    this.socket = socket;
    this.server = server;
    this.buffer = Buffer.alloc(0);
    this.waiters = [];
    this.ended = false;
    this.closed = new Promise((resolve) => socket.once('close', () => resolve(true)));
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.wake();
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      this.ended = true;
      this.wake();
    });
  }
  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }
  more() {
    return new Promise((resolve) => this.waiters.push(resolve));
  }
  send(bytes) {
    this.socket.write(bytes);
  }
  // { status, headers (lower-case names), body } or null when the connection ended first.
  async reply() {
    for (;;) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end >= 0) {
        const lines = this.buffer.subarray(0, end).toString('utf8').split('\r\n');
        const headers = {};
        for (const line of lines.slice(1)) {
          const colon = line.indexOf(':');
          headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
        }
        const length = Number(headers['content-length'] ?? 0);
        while (this.buffer.length < end + 4 + length && !this.ended) await this.more();
        const body = this.buffer.subarray(end + 4, end + 4 + length).toString('utf8');
        this.buffer = this.buffer.subarray(end + 4 + length);
        return { status: Number(lines[0].split(' ')[1]), headers, body };
      }
      if (this.ended) return null;
      await this.more();
    }
  }
  async hello() {
    const cn = randomBytes(32).toString('hex');
    const body = JSON.stringify({ cn });
    this.send(`POST /rooms/hello HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    const reply = await this.reply();
    assert.equal(reply.status, 200);
    const { sn, proof } = JSON.parse(reply.body);
    assert.equal(proof, helloProof(this.server.token, cn, sn));
    assert.equal(reply.headers['x-pelmar-proof'], undefined);
    this.sn = sn;
    return sn;
  }
  // A signed request; `seqText` and `signature` override what goes on the wire.
  async request(seq, body, { seqText = String(seq), signature, extra = '' } = {}) {
    const signed = signature ?? requestSignature(this.server.token, this.sn, seq, body);
    this.send(
      `POST /rooms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: PelmarHMAC ${signed}\r\nX-Pelmar-Seq: ${seqText}\r\n` +
        `${extra}Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
    );
    return this.reply();
  }
  isSignedFor(reply, seq) {
    return reply.headers['x-pelmar-proof'] === replySignature(this.server.token, this.sn, seq, reply.body);
  }
}

const join = (code = 'PLM-ABC-DEF') => JSON.stringify({ op: 'join', code, name: 'a' });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const tooLarge = '{"error":"The request is too large (at most 64 KB)."}';

test('a session: the hello, numbered requests, every reply signed for its number', async (t) => {
  const server = await startServer(t);
  const peer = await Peer.open(server);
  await peer.hello();
  const first = await peer.request(1, join());
  assert.deepEqual([first.status, first.body, peer.isSignedFor(first, 1)], [200, '{"member":"m1"}', true]);
  const leave = await peer.request(2, JSON.stringify({ op: 'leave', code: 'PLM-ABC-DEF', member: 'm1' }));
  assert.deepEqual([leave.status, leave.body, peer.isSignedFor(leave, 2)], [200, '', true]);
  const bad = await peer.request(3, '{"op":"JOIN"}');
  assert.deepEqual([bad.status, bad.body, peer.isSignedFor(bad, 3)], [400, '{"error":"malformed request"}', true]);
  assert.equal(bad.headers.connection, undefined);
});

test('what the endpoint refuses itself: status, body, no signature, and whether it closes', async (t) => {
  const server = await startServer(t);
  const headers51 = Array.from({ length: 51 }, (_, i) => `X-H${i}: v\r\n`).join('');
  const bigHead = Array.from({ length: 5 }, (_, i) => `X-Big${i}: ${'a'.repeat(6539)}\r\n`).join('');
  const cases = [
    ['8,192-byte line', `GET /rooms HTTP/1.1\r\nX-A: ${'a'.repeat(8185)}\r\n\r\n`, 404, '', false],
    ['8,193-byte line', `POST /rooms HTTP/1.1\r\nX-A: ${'a'.repeat(8186)}\r\n\r\n`, 431, '', true],
    ['51 headers', `POST /rooms HTTP/1.1\r\n${headers51}\r\n`, 431, '', true],
    ['32,769-byte head', `POST /rooms HTTP/1.1\r\n${bigHead}\r\n`, 431, '', true],
    ['three blank lines', '\r\n\r\n\r\nPOST /rooms HTTP/1.1\r\n\r\n', 400, '', true],
    ['transfer-encoding', 'POST /rooms HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n', 400, '', true],
    ['two content-length', 'POST /rooms HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}', 400, '', true],
    ['65,537-byte body', 'POST /rooms HTTP/1.1\r\nContent-Length: 65537\r\n\r\n', 413, tooLarge, true],
    ['1,025-byte hello', `POST /rooms/hello HTTP/1.1\r\nContent-Length: 1025\r\n\r\n${' '.repeat(1025)}`, 413, tooLarge, true],
    ['an origin header', 'POST /rooms/hello HTTP/1.1\r\nOrigin: http://x\r\nContent-Length: 0\r\n\r\n', 403, '', false],
    ['GET', 'GET /rooms HTTP/1.1\r\n\r\n', 404, '', false],
    ['/Rooms', 'POST /Rooms HTTP/1.1\r\nContent-Length: 0\r\n\r\n', 404, '', false],
    ['a request before any hello', 'POST /rooms HTTP/1.1\r\nX-Pelmar-Seq: 1\r\nContent-Length: 0\r\n\r\n', 401, '', true],
  ];
  // The sizes are exact: one byte less is within each limit.
  assert.equal(`X-A: ${'a'.repeat(8186)}\r\n`.length, 8193);
  assert.equal(`POST /rooms HTTP/1.1\r\n${bigHead}\r\n`.length, 32769);
  for (const [name, bytes, status, body, closes] of cases) {
    const peer = await Peer.open(server);
    peer.send(bytes);
    const reply = await peer.reply();
    assert.ok(reply, name);
    assert.deepEqual([reply.status, reply.body, reply.headers['x-pelmar-proof']], [status, body, undefined], name);
    assert.equal(reply.headers.connection === 'close', closes, name);
    if (closes) assert.equal(await peer.closed, true, name);
    peer.socket.destroy();
  }
});

test('sequence numbers and signatures that fail close the session with 401', async (t) => {
  const server = await startServer(t);
  const capital = (peer) => requestSignature(server.token, peer.sn, 1, join()).toUpperCase();
  const cases = [
    ['seq 2 first', 2, {}, 401],
    ['+1', 1, { seqText: '+1' }, 200],
    ['2^64', 1, { seqText: '18446744073709551616' }, 401],
    ['a signature in capitals', 1, { signatureOf: capital }, 401],
  ];
  for (const [name, seq, options, status] of cases) {
    const peer = await Peer.open(server);
    await peer.hello();
    const reply = await peer.request(seq, join(), { ...options, signature: options.signatureOf?.(peer) });
    assert.equal(reply.status, status, name);
    if (status === 401) {
      assert.deepEqual([reply.body, reply.headers.connection], ['', 'close'], name);
      assert.equal(await peer.closed, true, name);
    } else {
      assert.ok(peer.isSignedFor(reply, 1), name);
    }
    peer.socket.destroy();
  }
  const replayed = await Peer.open(server);
  await replayed.hello();
  assert.equal((await replayed.request(1, join())).status, 200);
  assert.equal((await replayed.request(1, join())).status, 401);
  assert.equal(await replayed.closed, true);
});

test('four 404 replies leave the connection open; the fifth non-200 closes it', async (t) => {
  const server = await startServer(t);
  const peer = await Peer.open(server);
  for (let round = 0; round < 4; round += 1) {
    peer.send('GET / HTTP/1.1\r\n\r\n');
    assert.equal((await peer.reply()).headers.connection, undefined);
  }
  peer.send('GET / HTTP/1.1\r\n\r\n');
  assert.equal((await peer.reply()).headers.connection, 'close');
  assert.equal(await peer.closed, true);
});

test('slow and greedy peers are dropped without stalling a well-behaved agent', async (t) => {
  const server = await startServer(t);
  const agent = await Peer.open(server);
  await agent.hello();
  assert.equal((await agent.request(1, join())).status, 200);

  // One byte a second: dropped when the 5 s first-request window ends.
  const slow = await Peer.open(server);
  const started = Date.now();
  const dribble = setInterval(() => slow.send('P'), 1000);
  // 16 unauthenticated connections hold every pending slot: a 17th is dropped without a reply.
  const pending = [];
  for (let i = 0; i < 15; i += 1) pending.push(await Peer.open(server));
  const seventeenth = await Peer.open(server);
  assert.equal(await seventeenth.reply(), null);
  // Meanwhile the agent's wait is answered in its own time.
  const waited = await agent.request(2, JSON.stringify({ op: 'wait', code: 'PLM-ABC-DEF', member: 'm1', timeout_s: 1 }));
  assert.deepEqual([waited.status, waited.body], [200, '{"messages":[]}']);
  assert.equal(await slow.closed, true);
  clearInterval(dribble);
  const elapsed = Date.now() - started;
  assert.ok(elapsed >= 4500 && elapsed < 8000, `dropped after ${elapsed} ms`);
  for (const peer of pending) peer.socket.destroy();
});

test('the attempt guard: ten unknown codes within a minute lock every request for a minute', async (t) => {
  const server = await startServer(t);
  // Four connections, as the fifth refusal on one connection would close it.
  const peers = [];
  for (let i = 0; i < 4; i += 1) {
    peers.push(await Peer.open(server));
    await peers[i].hello();
  }
  const seqs = [0, 0, 0, 0];
  const send = async (i, code) => {
    seqs[i] += 1;
    const reply = await peers[i].request(seqs[i], join(code));
    assert.ok(peers[i].isSignedFor(reply, seqs[i]));
    return reply.body;
  };
  const noRoom = '{"error":"No open room with that code."}';
  const locked = '{"error":"Too many attempts \u2014 wait a minute."}';
  // Nine bad guesses from three connections count together; a good code is still served.
  for (let i = 0; i < 9; i += 1) assert.equal(await send(i % 3, 'PLM-ZZZ-ZZZ'), noRoom);
  assert.equal(await send(3, 'PLM-ABC-DEF'), '{"member":"m1"}');
  assert.equal(await send(0, 'PLM-ZZZ-ZZZ'), noRoom); // the tenth
  assert.equal(await send(1, 'PLM-ABC-DEF'), locked);
  await server.advance(59);
  assert.equal(await send(2, 'PLM-ABC-DEF'), locked);
  await server.advance(1);
  assert.equal(await send(3, 'PLM-ABC-DEF'), '{"member":"m1"}');
});

test('the request after 32 authenticated connections gets the signed busy reply', async (t) => {
  const server = await startServer(t);
  const agents = [];
  for (let i = 0; i < 32; i += 1) {
    const peer = await Peer.open(server);
    await peer.hello();
    assert.equal((await peer.request(1, join())).status, 200);
    agents.push(peer);
  }
  const late = await Peer.open(server);
  await late.hello();
  const busy = await late.request(1, join());
  assert.deepEqual([busy.status, busy.body, late.isSignedFor(busy, 1), busy.headers.connection],
    [400, '{"error":"Pelmar is busy with other agents \u2014 try again shortly."}', true, 'close']);
  for (const peer of agents) peer.socket.destroy();
  await sleep(10);
});
