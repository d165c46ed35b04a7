// A folder, a symbolic link loop or a named pipe where the program keeps a state file: the program still
// starts, its window opens and stays up, and the files it reads at start say on standard error that they
// can't be read. One start per state file and kind.
//   node tests/e2e/state_files_start.test.mjs --binary build/pelmar
// Needs DISPLAY and xdotool (tests/services/run_with_services.sh); skipped without them unless CI is set.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const kSkip = 77;
const kWindowMs = 40_000;
// After the window shows: long enough for a start-up that aborts or hangs after it to do so.
const kSettleMs = 2_000;

// Every state file of the data folder, and whether the program reads it while it starts.
const kStateFiles = [
  { path: 'connections.json', readAtStart: false },
  { path: 'known_hosts.json', readAtStart: false },
  { path: 'typemap.json', readAtStart: false },
  { path: 'library.json', readAtStart: true },
  { path: '.file-scope.json', readAtStart: true },
  { path: 'history.json', readAtStart: false },
  { path: 'history/settings.json', readAtStart: true },
  { path: 'audit/settings.json', readAtStart: false },
  { path: 'audit/head.json', readAtStart: false },
];

const kNonFiles = {
  folder: (path) => mkdirSync(path),
  'link loop': (path) => {
    symlinkSync(`${path}.other`, path);
    symlinkSync(path, `${path}.other`);
  },
  'named pipe': (path) => execFileSync('mkfifo', ['-m', '600', path]),
};

const index = process.argv.indexOf('--binary');
const binary = index >= 0 ? process.argv[index + 1] : undefined;
const strict = Boolean(process.env.CI || process.env.PELMAR_TEST_CI);

function unavailable(reason) {
  console.log(`state files at start: ${strict ? 'FAILED' : 'skipped'}: ${reason}`);
  process.exit(strict ? 1 : kSkip);
}

function visibleWindowOf(pid) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' }).trim();
  } catch {
    return '';  // none yet
  }
}

// Starts the program on `dataHome`; answers what went wrong, or null once its window is up and stays up.
async function startProblem(env) {
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let standardError = '';
  child.stderr.on('data', (chunk) => {
    standardError += chunk;
  });
  let exit = null;
  child.on('exit', (code, signal) => {
    exit = { code, signal };
  });
  const deadline = Date.now() + kWindowMs;
  let shown = false;
  while (!exit && Date.now() < deadline && !shown) {
    await sleep(200);
    shown = visibleWindowOf(child.pid) !== '';
  }
  if (shown) await sleep(kSettleMs);
  const problem = exit
    ? `ended with status ${exit.code} (signal ${exit.signal})`
    : shown ? null : `no window within ${kWindowMs} ms`;
  if (!exit) {
    child.kill('SIGTERM');
    await new Promise((resolve) => (exit ? resolve() : child.once('exit', resolve)));
  }
  return { problem, standardError };
}

if (!binary || !existsSync(binary)) unavailable(`no program at ${binary}`);
if (!process.env.DISPLAY) unavailable('no display (run inside tests/services/run_with_services.sh)');
try {
  execFileSync('xdotool', ['version'], { stdio: 'ignore' });
} catch {
  unavailable('xdotool is not installed');
}

// One folder for the whole run: WebKit's helper processes may still write their caches after a start.
const work = mkdtempSync(join(tmpdir(), 'pelmar-state-start-'));
for (const folder of ['config', 'cache', 'home']) mkdirSync(join(work, folder));
const failures = [];
let runs = 0;
for (const { path, readAtStart } of kStateFiles) {
  for (const [kind, place] of Object.entries(kNonFiles)) {
    const dataHome = join(work, `data-${runs}`);
    const target = join(dataHome, 'dev.pelmar.app', path);
    mkdirSync(dirname(target), { recursive: true });
    place(target);
    const env = {
      ...process.env,
      XDG_DATA_HOME: dataHome,
      XDG_CONFIG_HOME: join(work, 'config'),
      XDG_CACHE_HOME: join(work, 'cache'),
      HOME: join(work, 'home'),
      NO_AT_BRIDGE: '1',
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS || 'unix:path=/nonexistent/pelmar-e2e',
    };
    const { problem, standardError } = await startProblem(env);
    ++runs;
    const said = standardError.includes(`${target} can't be read: `);
    let failure = problem;
    if (!failure && readAtStart && !said) failure = `nothing said about ${target} on standard error`;
    if (failure) failures.push(`${path} as a ${kind}: ${failure}; standard error: ${JSON.stringify(standardError)}`);
    console.log(`state files at start: ${path} as a ${kind}: ${failure ?? 'started'}`);
  }
}
try {
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
} catch (error) {
  console.log(`state files at start: ${work} left behind: ${error.message}`);
}
console.log(`state files at start: ${runs - failures.length} of ${runs} starts opened the window`);
if (failures.length > 0) {
  for (const failure of failures) console.error(failure);
  process.exit(1);
}
