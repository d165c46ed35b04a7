// Starting `pelmar --mcp` for the tests: raw, to feed it bytes no client would send, and through the official MCP
// SDK client, as an outside agent does. Each server gets a temporary data folder of its own.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export function binaryFromArguments() {
  const index = process.argv.indexOf('--binary');
  if (index < 0 || !process.argv[index + 1]) throw new Error('usage: node <file> --binary <pelmar>');
  return process.argv[index + 1];
}

export function temporaryDataDir(t) {
  const folder = mkdtempSync(join(tmpdir(), 'pelmar-mcp-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// Runs the server on the given input chunks (strings or Buffers, written one after another, then the input is
// closed) and answers its exit code and its reply lines, parsed.
export function runRaw(binary, dataDir, chunks, { timeoutMs = 120_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--mcp'], {
      env: { ...process.env, PELMAR_DATA_DIR: dataDir },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const out = [];
    let err = '';
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => (err += chunk));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`pelmar --mcp did not end in ${timeoutMs} ms; stderr: ${err}`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const text = Buffer.concat(out).toString('utf8');
      const lines = text.split('\n');
      const last = lines.pop();
      resolve({ code, signal, stderr: err, raw: text, unterminated: last, replies: lines.map((line) => JSON.parse(line)) });
    });
    child.stdin.on('error', () => {});
    (async () => {
      for (const chunk of chunks) {
        if (!child.stdin.write(chunk)) await new Promise((done) => child.stdin.once('drain', done));
      }
      child.stdin.end();
    })();
  });
}

// An SDK client connected to a stdio server started from `command` and `args`.
export async function connectStdio(command, args, { name = 'pelmar-tests', env = process.env } = {}) {
  const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

// An SDK client connected to a fresh server; closed when the test ends.
export async function connectClient(t, binary, dataDir, { name = 'pelmar-tests', env = {} } = {}) {
  const connected = await connectStdio(binary, ['--mcp'], {
    name,
    env: { ...process.env, PELMAR_DATA_DIR: dataDir, ...env },
  });
  if (typeof t?.after === 'function') t.after(() => connected.client.close());
  return connected;
}
