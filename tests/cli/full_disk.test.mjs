// `pelmar export` and `pelmar --mcp` (the official SDK client) with the audit folder on a small disk that fills: a
// tmpfs in a mount namespace of the test's own (root only), held by a sleeping process; every program runs in it
// (nsenter) and the test reads and fills the disk through /proc/<holder>/root. Each action is refused with the
// audit log's message, and doesn't run, or is recorded; once space is back the chain goes on without a gap.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connectStdio } from '../mcp/mcp_process.mjs';
import { SavedConnections, call, mustHaveServices, servicesUp, sqliteConnection } from '../mcp/services_fixture.mjs';
import { binary, runPelmar } from './cli_process.mjs';

if (!servicesUp && mustHaveServices) throw new Error('the test servers are not up (run through run_with_services.sh)');
const rooted = process.getuid?.() === 0;
const skip = !servicesUp ? 'the test servers are not up' : !rooted ? 'a mount namespace of its own needs root' : false;
const refusal = /Pelmar couldn't write its audit log \(.*No space left on device\), so this wasn't run\. Free space on the disk that holds /;

describe('the audit log on a full disk', { skip }, () => {
  let holder;
  let dataDir;
  let liteFile;
  const seen = (path) => `/proc/${holder.pid}/root${path}`;
  const audit = () => join(dataDir, 'audit');
  const inNamespace = (program, args) => ['nsenter', ['-t', String(holder.pid), '-m', program, ...args]];
  const fill = () => {
    try {
      execFileSync('dd', ['if=/dev/zero', `of=${seen(join(audit(), 'filler'))}`, 'bs=4k'], { stdio: 'ignore' });
    } catch {
      // dd ends with the disk full
    }
  };
  const free = () => rmSync(seen(join(audit(), 'filler')), { force: true });
  const records = () => readdirSync(seen(audit())).filter((name) => /^\d{4}-\d{2}\.jsonl$/.test(name))
    .flatMap((name) => readFileSync(seen(join(audit(), name)), 'utf8').replace(/\0+$/, '').split('\n'))
    .filter(Boolean).map((line) => JSON.parse(line));
  const rows = () => execFileSync('sqlite3', [liteFile, 'SELECT count(*) FROM t'], { encoding: 'utf8' }).trim();
  const exportTo = (file) => {
    const [program, args] = inNamespace(binary, ['export', '--connection', 'lite', '--sql', 'SELECT n FROM t',
      '--out', file, '--quiet']);
    return runPelmar(args, { dataDir, program });
  };

  before(async () => {
    dataDir = mkdtempSync(join(tmpdir(), 'pelmar-full-disk-'));
    mkdirSync(join(dataDir, 'audit'));
    liteFile = join(dataDir, 'lite.db');
    execFileSync('sqlite3', [liteFile, 'CREATE TABLE t(n INTEGER); INSERT INTO t VALUES (1), (2)']);
    new SavedConnections(dataDir).add(sqliteConnection('lite', liteFile, { mcpAccess: 'write' }));
    holder = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
      `mount -t tmpfs -o size=2m,mode=0700 tmpfs '${join(dataDir, 'audit')}' && echo ready && exec sleep 3600`],
    { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      holder.stdout.once('data', resolve);
      holder.once('exit', () => reject(new Error('the tmpfs could not be mounted')));
    });
  });
  after(() => {
    holder?.kill();
    rmSync(dataDir, { recursive: true, force: true });
  });

  test('pelmar export: refused on a full disk before the first record and past the room, recorded otherwise',
    async () => {
      fill();
      let run = await exportTo(join(dataDir, 'a.csv'));
      assert.equal(run.code, 1);
      assert.match(run.stderr, refusal);
      assert.equal(existsSync(join(dataDir, 'a.csv')), false, 'nothing refused is run');
      free();
      run = await exportTo(join(dataDir, 'b.csv'));
      assert.equal(run.code, 0, run.stderr);
      assert.equal(records().length, 1);
      // A process ending cuts the room it reserved: the next one finds none on a full disk.
      fill();
      run = await exportTo(join(dataDir, 'c.csv'));
      assert.equal(run.code, 1);
      assert.match(run.stderr, refusal);
      assert.equal(existsSync(join(dataDir, 'c.csv')), false);
      assert.equal(records().length, 1);
      free();
    });

  test('pelmar --mcp: reads and writes inside the reserved room are recorded, past it refused and not run',
    async () => {
      const [command, args] = inNamespace(binary, ['--mcp']);
      const { client } = await connectStdio(command, args, { env: { ...process.env, PELMAR_DATA_DIR: dataDir } });
      try {
        const before = records().length;
        assert.equal((await call(client, 'query', { connection: 'lite', sql: 'SELECT n FROM t' })).isError, false);
        fill();
        let answered = 0;
        let written = 0;
        let refused;
        for (let attempt = 0; attempt < 5000 && !refused; ++attempt) {
          const write = attempt % 2 === 1;
          const result = write
            ? await call(client, 'query', { connection: 'lite', sql: 'INSERT INTO t VALUES (3)', allow_writes: true })
            : await call(client, 'query', { connection: 'lite', sql: 'SELECT n FROM t' });
          if (result.isError) {
            refused = result.text;
          } else {
            answered += 1;
            if (write) written += 1;
          }
        }
        assert.match(refused ?? '', refusal);
        assert.ok(answered > 50, `${answered} calls answered in the reserved room`);
        assert.equal(records().length, before + 1 + answered, 'every call answered has its record');
        assert.equal(rows(), String(2 + written), 'no refused write ran');
        const write = await call(client, 'query', { connection: 'lite', sql: 'INSERT INTO t VALUES (4)',
          allow_writes: true });
        assert.equal(write.isError, true);
        assert.equal(rows(), String(2 + written));
        free();
        assert.equal((await call(client, 'query', { connection: 'lite', sql: 'SELECT n FROM t' })).isError, false);
        assert.equal(records().length, before + 2 + answered);
        assert.deepEqual(records().filter((record) => record.action === 'audit_records_lost'), [], 'none lost');
        const seqs = records().map((record) => record.seq);
        assert.deepEqual(seqs, seqs.map((_, index) => index + 1), 'the chain has no gap');
      } finally {
        await client.close();
      }
    });
});
