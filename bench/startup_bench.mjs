// Measures the program's start: from the process start to its window visible on the display, and to the
// launcher showing the saved connection. Five starts (by default) on one data folder holding one saved
// connection, the median of each. A measurement, not a test.
//
//   tests/services/run_with_services.sh node bench/startup_bench.mjs --binary build/pelmar [--starts 5]
//
// Needs DISPLAY (an Xvfb), WebKitWebDriver and xdotool; the selenium package comes from tests/e2e.
// The program is started by WebKitWebDriver with --automation, the way the end-to-end tests start it; the
// start time is the process's own (from /proc), so the driver's set-up is not counted.
// Under automation the page was seen to start loading only after the driver's session stood, so the figures
// may include that handshake; the launcher figure is the first poll that finds the row, an upper bound.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { childrenOf, freePort, waitForPort } from '../tests/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const e2eRequire = createRequire(join(here, '..', 'tests', 'e2e', 'package.json'));
const { Capabilities, WebDriver } = e2eRequire('selenium-webdriver');
const http = e2eRequire('selenium-webdriver/http');

const kStepMs = 30_000;

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}
const binary = option('--binary', join(here, '..', 'build', 'pelmar'));
const starts = Number(option('--starts', 5));
if (!process.env.DISPLAY) {
  console.error('startup bench: no DISPLAY (run it inside tests/services/run_with_services.sh)');
  process.exit(1);
}

// Milliseconds on the boot clock, the clock /proc states process start times in.
const kTicks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
function uptimeMs() {
  return Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;
}
function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}
function startedAtMs(pid) {
  return (Number(statFields(pid)[19]) / kTicks) * 1000;
}
function stopProcess(pid) {
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    // already gone
  }
}

function visibleWindowOf(pid) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

const work = mkdtempSync(join(tmpdir(), 'pelmar-startup-bench-'));
for (const folder of ['data/dev.pelmar.app', 'config', 'cache', 'home']) mkdirSync(join(work, folder), { recursive: true });
const saved = [{ id: 'bench', name: 'Bench server', engine: 'postgres', color: 'gray', host: '127.0.0.1',
                 port: 5432, username: 'bench', database: 'postgres', isProduction: false }];
writeFileSync(join(work, 'data', 'dev.pelmar.app', 'connections.json'), JSON.stringify(saved));
const env = {
  ...process.env,
  XDG_DATA_HOME: join(work, 'data'),
  XDG_CONFIG_HOME: join(work, 'config'),
  XDG_CACHE_HOME: join(work, 'cache'),
  HOME: join(work, 'home'),
  NO_AT_BRIDGE: '1',
  DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS || 'unix:path=/nonexistent/pelmar-bench',
};

const port = await freePort();
const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
const capabilities = new Capabilities({ 'webkitgtk:browserOptions': { binary, args: ['--automation'] } });

// One start: the program's pid is the driver's child that appears after the session is asked for.
async function oneStart() {
  const before = new Set(childrenOf(driverProcess.pid));
  const session = WebDriver.createSession(new http.Executor(new http.HttpClient(`http://127.0.0.1:${port}`)),
                                          capabilities);
  let pid = 0;
  let visibleAt = 0;
  const deadline = Date.now() + kStepMs;
  while (visibleAt === 0 && Date.now() < deadline) {
    if (pid === 0) pid = childrenOf(driverProcess.pid).find((child) => !before.has(child)) ?? 0;
    if (pid !== 0 && visibleWindowOf(pid) !== '') visibleAt = uptimeMs();
    else await sleep(5);
  }
  if (visibleAt === 0) throw new Error('the window did not show');
  const startedAt = startedAtMs(pid);
  const driver = await session;
  await driver.getSession();
  // The row's own paint time is not observable from here; the first poll that finds it bounds it from above.
  let filledAt = 0;
  while (filledAt === 0 && Date.now() < deadline) {
    const found = await driver.executeScript('return document.querySelector(".conn-row[data-connection]") !== null');
    if (found) filledAt = uptimeMs();
    else await sleep(5);
  }
  if (filledAt === 0) throw new Error('the launcher did not show the saved connection');
  await driver.quit();
  for (const child of childrenOf(driverProcess.pid)) stopProcess(child);
  return { visible: visibleAt - startedAt, filled: filledAt - startedAt };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
let failed = false;
try {
  await waitForPort(port, kStepMs);
  const runs = [];
  for (let index = 0; index < starts; index += 1) {
    const run = await oneStart();
    console.log(`start ${index + 1}: window visible ${run.visible.toFixed(0)} ms, launcher filled ${run.filled.toFixed(0)} ms`);
    runs.push(run);
    await sleep(500); // the helper processes of the last start wind down
  }
  console.log(`median of ${starts} starts: window visible ${median(runs.map((run) => run.visible)).toFixed(0)} ms, ` +
              `launcher filled ${median(runs.map((run) => run.filled)).toFixed(0)} ms`);
} catch (error) {
  failed = true;
  console.error(`startup bench: ${error.message}`);
} finally {
  for (const child of childrenOf(driverProcess.pid)) stopProcess(child);
  driverProcess.kill('SIGTERM');
  // WebKit's helper processes may still write their caches here for a moment.
  try {
    rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (error) {
    console.error(`startup bench: ${work} left behind: ${error.message}`);
  }
}
process.exit(failed ? 1 : 0);
