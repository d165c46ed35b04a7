// Started without any display, the window program says so in one line and ends with status 1.
//   node tests/e2e/no_display.test.mjs --binary build/pelmar
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const index = process.argv.indexOf('--binary');
const binary = index >= 0 ? process.argv[index + 1] : undefined;
if (!binary || !existsSync(binary)) {
  console.error(`no program at ${binary}`);
  process.exit(1);
}

const work = mkdtempSync(join(tmpdir(), 'pelmar-no-display-'));
const env = { ...process.env, XDG_DATA_HOME: work };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const run = spawnSync(binary, [], { env, encoding: 'utf8', timeout: 30_000 });
rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });

const lines = run.stderr.trim().split('\n');
const problems = [];
if (run.status !== 1) problems.push(`exit status ${run.status} (signal ${run.signal}), expected 1`);
if (lines.length !== 1 || !/cannot open the desktop window: no display/.test(lines[0])) {
  problems.push(`standard error was ${JSON.stringify(run.stderr)}`);
}
if (problems.length > 0) {
  console.error(`no-display start: ${problems.join('; ')}`);
  process.exit(1);
}
console.log(`no-display start: ${lines[0]}`);
