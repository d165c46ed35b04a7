// The scripted TDS test server and its SQL Server Browser: a socket loop
// around TdsResponder. Never shipped; the integration tests start it through
// tests/services.
//
// usage: node server.mjs --dir DIR [--cert CERT --key KEY]
// Listens on 127.0.0.1, free ports: a plain TDS port (no TLS), a TLS port
// that requires encryption (when a certificate is given) and a UDP Browser
// port; writes them to DIR/ports.env and appends every request to
// DIR/requests.jsonl.
import net from 'node:net';
import tls from 'node:tls';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { Duplex } from 'node:stream';
import { parseArgs } from 'node:util';
import { TdsResponder } from './tds_responder.mjs';
import { PacketType, packets, HEADER_LENGTH } from './tds_wire.mjs';
import { SCRIPT, LOGIN, INSTANCES } from './script.mjs';

// One client: feeds bytes to the responder and runs its steps in order.
export function serveConnection(socket, { tlsContext, log, script = SCRIPT }) {
  const connectionId = Math.random().toString(36).slice(2, 10);
  const responder = new TdsResponder({
    script,
    login: LOGIN,
    tlsCapable: Boolean(tlsContext),
    log: (entry) => log({ connection: connectionId, ...entry }),
  });
  let queue = [];
  let running = false;
  let writer = (bytes) => socket.write(bytes);
  let secure = null;
  let handshaking = false;
  let messageOpen = false;

  const run = async () => {
    if (running) return;
    running = true;
    while (queue.length) {
      const step = queue.shift();
      if (step.send) {
        writer(step.send);
        messageOpen = step.ends === false;
      }
      else if (step.delay) await new Promise((resolve) => setTimeout(resolve, step.delay));
      else if (step.close) {
        socket.destroy();
        queue = [];
      } else if (step.startTls) startTls();
    }
    running = false;
  };

  const onPlain = (bytes) => {
    for (const step of responder.receive(bytes)) {
      if (step.cancelPending) {
        queue = messageOpen ? [{ send: packets(PacketType.reply, Buffer.alloc(0)), ends: true }] : [];
      } else {
        queue.push(step);
      }
    }
    run();
  };

  // The TLS handshake travels inside PRELOGIN packets; after it TLS records
  // flow on the socket as they are. TLS 1.2 at most, so that nothing of the
  // handshake follows the client's first record of data.
  const startTls = () => {
    const outer = new Duplex({
      read() {},
      write(chunk, _encoding, callback) {
        socket.write(handshaking ? packets(PacketType.prelogin, chunk) : chunk);
        callback();
      },
    });
    handshaking = true;
    secure = new tls.TLSSocket(outer, { isServer: true, secureContext: tlsContext });
    secure.on('data', onPlain);
    secure.on('error', () => socket.destroy());
    secure.outer = outer;
    writer = (bytes) => secure.write(bytes);
  };

  socket.setNoDelay(true);
  socket.on('data', (bytes) => {
    if (!secure) return onPlain(bytes);
    if (bytes[0] === PacketType.prelogin) {
      for (let offset = 0; offset + HEADER_LENGTH <= bytes.length; ) {
        const length = bytes.readUInt16BE(offset + 2);
        secure.outer.push(bytes.subarray(offset + HEADER_LENGTH, offset + length));
        offset += length;
      }
    } else {
      // The client sends raw TLS records only once it has the server's
      // last handshake message: everything written before went wrapped.
      handshaking = false;
      secure.outer.push(bytes);
    }
  });
  socket.on('error', () => {});
}

// MS-SQLR: a CLNT_UCAST_INST request (0x04 + name) gets the instance's record.
export function browserReply(request, tdsPort) {
  if (request[0] !== 0x04) return null;
  const name = request.subarray(1).toString('utf8');
  const instance = INSTANCES.find((entry) => entry.name.toLowerCase() === name.toLowerCase());
  if (!instance) return null;
  if (instance.malformed) return Buffer.from([0x06, 0x00]);
  const tcp = instance.tcp === false ? '' : `tcp;${tdsPort};`;
  const text = `ServerName;PELMARTDS;InstanceName;${instance.name};IsClustered;No;Version;16.0.4096.0;${tcp};`;
  const body = Buffer.from(text, 'utf8');
  const head = Buffer.alloc(3);
  head.writeUInt8(0x05, 0);
  head.writeUInt16LE(body.length, 1);
  return Buffer.concat([head, body]);
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

export async function startServers({ dir, cert, key, log }) {
  const tlsContext = cert ? tls.createSecureContext({ cert: fs.readFileSync(cert), key: fs.readFileSync(key), maxVersion: 'TLSv1.2' }) : null;
  const plain = net.createServer((socket) => serveConnection(socket, { log }));
  const plainPort = await listen(plain);
  let tlsPort = 0;
  let secureServer = null;
  if (tlsContext) {
    secureServer = net.createServer((socket) => serveConnection(socket, { tlsContext, log }));
    tlsPort = await listen(secureServer);
  }
  const browser = dgram.createSocket('udp4');
  browser.on('message', (request, peer) => {
    const reply = browserReply(request, plainPort);
    if (reply) browser.send(reply, peer.port, peer.address);
  });
  const browserPort = await new Promise((resolve) => browser.bind(0, '127.0.0.1', () => resolve(browser.address().port)));
  if (dir) {
    fs.writeFileSync(
      path.join(dir, 'ports.env'),
      `PELMAR_TDS_PORT=${plainPort}\nPELMAR_TDS_TLS_PORT=${tlsPort}\nPELMAR_TDS_BROWSER_PORT=${browserPort}\n`,
    );
  }
  return {
    plainPort,
    tlsPort,
    browserPort,
    close: () => {
      plain.close();
      secureServer?.close();
      browser.close();
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const { values } = parseArgs({ options: { dir: { type: 'string' }, cert: { type: 'string' }, key: { type: 'string' } } });
  const logFile = path.join(values.dir, 'requests.jsonl');
  const log = (entry) => fs.appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
  await startServers({ dir: values.dir, cert: values.cert, key: values.key, log });
}
