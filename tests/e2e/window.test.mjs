// End-to-end check of the real program window: WebKitWebDriver starts `pelmar --automation` with a
// temporary data folder, and the test drives the page through the native bridge.
//
//   node tests/e2e/window.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts
//
// Needs DISPLAY (tests/services/run_with_services.sh provides an Xvfb) and WebKitWebDriver. Without
// them the test is skipped (exit 77), unless CI or PELMAR_TEST_CI is set: then it fails.
// Screenshots and the driver's log of a failed run stay in the artifacts folder.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { isDeepStrictEqual } from 'node:util';

import { By, Capabilities, WebDriver, until } from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

const kSkip = 77;
const kWholeRunMs = 150_000;
const kDriverStartMs = 15_000;
const kSessionMs = 45_000;
const kStepMs = 20_000;
const kQuitMs = 15_000;

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}

const binary = option('--binary');
const artifacts = option('--artifacts', join(process.cwd(), 'e2e-artifacts'));
const strict = Boolean(process.env.CI || process.env.PELMAR_TEST_CI);

function unavailable(reason) {
  if (strict) {
    console.error(`e2e: ${reason}`);
    process.exit(1);
  }
  console.log(`e2e: skipped: ${reason}`);
  process.exit(kSkip);
}

function which(program) {
  return (process.env.PATH ?? '').split(':').some((folder) => folder && existsSync(join(folder, program)));
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = connect(port, '127.0.0.1');
      socket.once('connect', () => socket.end(() => resolve(true)));
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    await sleep(100);
  }
  throw new Error(`WebKitWebDriver did not listen on port ${port} within ${ms} ms`);
}

// The processes the driver started (the program), by their parent's id.
function childrenOf(pid) {
  const children = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid) children.push(Number(entry));
    } catch {
      // the process ended meanwhile
    }
  }
  return children;
}

function stopProcess(pid) {
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    // already gone
  }
}

// Calls the page's native bridge directly, the way the front end's bridge module does.
function postToHost(driver, message) {
  return withTimeout(
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.pelmar.postMessage(arguments[0])
         .then(done, (error) => done({ hostRejected: String(error) }));`,
      message,
    ),
    kStepMs,
    `bridge message ${JSON.stringify(message)}`,
  );
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function sameJson(actual, expected, what) {
  check(isDeepStrictEqual(actual, expected),
        `${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

async function rootKind(driver, kind) {
  await driver.wait(until.elementLocated(By.css(`#root-kind[data-kind="${kind}"]`)), kStepMs,
                    `the ${kind} root did not appear`);
}

async function screenshot(driver, name) {
  try {
    const png = await withTimeout(driver.takeScreenshot(), 5_000, 'screenshot');
    const file = join(artifacts, `${name}.png`);
    writeFileSync(file, png, 'base64');
    console.error(`e2e: screenshot kept at ${file}`);
  } catch (error) {
    console.error(`e2e: no screenshot: ${error.message}`);
  }
}

async function scenario(driver, dataHome) {
  let step = 'main window';
  const steps = {
    async mainWindow() {
      await rootKind(driver, 'main');
      sameJson(await driver.executeScript('return window.__PELMAR_LABEL__'), 'main', 'label of the first window');
      await driver.executeScript("localStorage.setItem('e2e.shared', 'from main')");
      check(existsSync(join(dataHome, 'dev.pelmar.app')), 'the set-up did not create the data directory');
    },
    async pingBackend() {
      await driver.findElement(By.id('ping-backend')).click();
      const answer = driver.findElement(By.id('backend-answer'));
      await driver.wait(async () => (await answer.getText()).trim() !== '', kStepMs, 'no answer from the back end');
      const text = (await answer.getText()).trim();
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        throw new Error(`#backend-answer is not JSON: ${text}`);
      }
      sameJson(value, [], 'answer of list_jobs');
    },
    async bridgeAnswers() {
      sameJson(await postToHost(driver, { kind: 'invoke', cmd: 'no_such_command', args: {} }),
               { ok: false, error: 'Command no_such_command not found' }, 'unknown command');
      sameJson(await postToHost(driver, { kind: 'window', op: 'setTitle', args: { title: 'x' } }),
               { ok: false, error: 'plugin:window|set_title not allowed for the window main' },
               'a main window may not retitle itself');
      sameJson(await postToHost(driver, { kind: 'window', op: 'label' }), { ok: true, value: 'main' }, 'label');
    },
    async securityPolicy() {
      // Scripts the page itself inserts run only when the page's policy allows them.
      const ran = await driver.executeScript(`
        const script = document.createElement('script');
        script.textContent = 'window.__e2eInline = true';
        document.head.appendChild(script);
        return window.__e2eInline === true;`);
      check(ran === false, 'an inline script ran: the page came without its content security policy');
    },
    async tabWindow() {
      const mainHandle = await driver.getWindowHandle();
      const opened = await postToHost(driver, {
        kind: 'invoke', cmd: 'open_tab_window', args: { title: 'E2E tab', bounds: null },
      });
      check(opened?.ok === true && /^tab__main__[0-9a-f]{32}$/.test(opened.value),
            `open_tab_window answered ${JSON.stringify(opened)}`);
      const tabLabel = opened.value;
      let tabHandle;
      await driver.wait(async () => {
        const handles = await driver.getAllWindowHandles();
        tabHandle = handles.find((handle) => handle !== mainHandle);
        return tabHandle !== undefined;
      }, kStepMs, 'the tab window did not appear to the driver');

      // An event from the tab window reaches the main window's page.
      await driver.executeScript(`
        const deliver = window.__pelmarEvent;
        window.__e2eSeen = [];
        window.__pelmarEvent = (event, payload) => {
          window.__e2eSeen.push({ event, payload });
          if (deliver) deliver(event, payload);
        };`);
      await driver.switchTo().window(tabHandle);
      await rootKind(driver, 'tab');
      sameJson(await driver.executeScript('return window.__PELMAR_LABEL__'), tabLabel, 'label of the tab window');
      sameJson(await driver.executeScript("return localStorage.getItem('e2e.shared')"), 'from main',
               'local storage shared by the windows of one origin');
      sameJson(await postToHost(driver, { kind: 'window', op: 'setTitle', args: { title: 'Renamed' } }),
               { ok: true, value: null }, 'a tab window may retitle itself');
      sameJson(await postToHost(driver, { kind: 'emit', event: 'e2e:hello', payload: { from: tabLabel }, target: 'main' }),
               { ok: true, value: null }, 'emit to main');
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await driver.executeScript('return window.__e2eSeen.length')) > 0, kStepMs,
                        'the event did not reach the main window');
      sameJson(await driver.executeScript('return window.__e2eSeen[0]'),
               { event: 'e2e:hello', payload: { from: tabLabel } }, 'delivered event');
    },
  };
  for (const [name, run] of Object.entries(steps)) {
    step = name;
    console.log(`e2e: ${name}`);
    try {
      await run();
    } catch (error) {
      await screenshot(driver, `failed-${name}`);
      throw new Error(`${step}: ${error.message}`);
    }
  }
}

async function main() {
  if (!binary || !existsSync(binary)) unavailable(`no program at ${binary}`);
  if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) unavailable('no display (run inside tests/services/run_with_services.sh)');
  if (!which('WebKitWebDriver')) unavailable('WebKitWebDriver is not installed (package webkit2gtk-driver)');
  mkdirSync(artifacts, { recursive: true });

  const work = mkdtempSync(join(tmpdir(), 'pelmar-e2e-'));
  const dataHome = join(work, 'data');
  for (const folder of ['data', 'config', 'cache', 'home']) mkdirSync(join(work, folder));
  const env = {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: join(work, 'config'),
    XDG_CACHE_HOME: join(work, 'cache'),
    HOME: join(work, 'home'), // the query library's default folder is made there
    NO_AT_BRIDGE: '1',  // no accessibility bus: it would outlive the run
    // Without a session bus, D-Bus would start one of its own through the display, which outlives the run.
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS || 'unix:path=/nonexistent/pelmar-e2e',
  };

  const port = await freePort();
  const driverLog = join(artifacts, 'webdriver.log');
  const logFd = openSync(driverLog, 'w');
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', logFd, logFd] });
  let driver;
  let failed = false;
  const watchdog = setTimeout(() => {
    console.error(`e2e: the whole run took longer than ${kWholeRunMs} ms`);
    for (const child of childrenOf(driverProcess.pid)) stopProcess(child);
    stopProcess(driverProcess.pid);
    process.exit(1);
  }, kWholeRunMs);

  try {
    await waitForPort(port, kDriverStartMs);
    const capabilities = new Capabilities({
      'webkitgtk:browserOptions': { binary, args: ['--automation'] },
    });
    driver = WebDriver.createSession(new http.Executor(new http.HttpClient(`http://127.0.0.1:${port}`)), capabilities);
    await withTimeout(driver.getSession(), kSessionMs, 'New Session (is automation enabled in the program?)');
    await driver.manage().setTimeouts({ script: kStepMs, pageLoad: kStepMs, implicit: 0 });
    await scenario(driver, dataHome);
    console.log('e2e: all steps passed');
  } catch (error) {
    failed = true;
    console.error(`e2e: FAILED: ${error.message}`);
    console.error(`e2e: driver log at ${driverLog}`);
  } finally {
    if (driver) {
      try {
        await withTimeout(driver.quit(), kQuitMs, 'quit');
      } catch (error) {
        console.error(`e2e: ${error.message}`);
      }
    }
    for (const child of childrenOf(driverProcess.pid)) stopProcess(child);
    stopProcess(driverProcess.pid);
    clearTimeout(watchdog);
    // WebKit's helper processes outlive the window for a moment and may still
    // write their caches here; the clean-up is best effort.
    try {
      rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (error) {
      console.error(`e2e: could not remove ${work}: ${error.message}`);
    }
  }
  process.exit(failed ? 1 : 0);
}

await main();
