// End-to-end check of the real program window: WebKitWebDriver starts `pelmar --automation` with a
// temporary data folder, and the test drives the page through the native bridge.
//
//   node tests/e2e/window.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts
//
// Needs DISPLAY (tests/services/run_with_services.sh provides an Xvfb) and WebKitWebDriver. Without
// them the test is skipped (exit 77), unless CI or PELMAR_TEST_CI is set: then it fails.
// Screenshots and the driver's log of a failed run stay in the artifacts folder.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { isDeepStrictEqual } from 'node:util';

import { By, Capabilities, Key, WebDriver, until } from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

const kSkip = 77;
const kWholeRunMs = 300_000;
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


async function shot(driver, name) {
  await sleep(250);  // the last change painted
  const png = await withTimeout(driver.takeScreenshot(), 15_000, 'screenshot');
  writeFileSync(join(artifacts, `${name}.png`), png, 'base64');
}

async function find(driver, css) {
  return driver.wait(until.elementLocated(By.css(css)), kStepMs, `${css} did not appear`);
}

async function click(driver, css) {
  const element = await find(driver, css);
  await driver.wait(until.elementIsEnabled(element), kStepMs, `${css} stayed disabled`);
  await element.click();
}

async function typeInto(driver, css, text) {
  const element = await find(driver, css);
  await element.clear();
  await element.sendKeys(text);
}

async function textOf(driver, css) {
  return (await (await find(driver, css)).getText()).trim();
}

async function waitForText(driver, css, pattern, what) {
  await driver.wait(async () => {
    const found = await driver.findElements(By.css(css));
    return found.length > 0 && pattern.test(await found[0].getText());
  }, kStepMs, `${what}: ${css} never matched ${pattern}`);
  return textOf(driver, css);
}

async function rowNames(driver) {
  return driver.executeScript(
    "return [...document.querySelectorAll('.conn-row')].map((row) => row.dataset.connection)");
}

// A row's actions show on hover, as for a user.
async function rowAction(driver, name, label) {
  const row = await find(driver, `.conn-row[data-connection="${name}"]`);
  await driver.actions().move({ origin: row }).perform();
  const button = await row.findElement(By.xpath(`.//button[starts-with(normalize-space(), "${label}") or @aria-label="${label}"]`));
  await driver.wait(until.elementIsVisible(button), kStepMs, `${label} of ${name} did not show`);
  await button.click();
}

// The native open dialog is GTK's own under Xvfb: its location field takes the path.
async function answerOpenDialog(title, path) {
  const deadline = Date.now() + kStepMs;
  let window = '';
  while (Date.now() < deadline && window === '') {
    try {
      window = execFileSync('xdotool', ['search', '--onlyvisible', '--name', title], {
        encoding: 'utf8',
      }).trim().split('\n')[0];
    } catch {
      await sleep(200);
    }
  }
  check(window !== '', 'the open dialog did not appear');
  execFileSync('xdotool', ['windowfocus', '--sync', window]);
  await sleep(300);
  execFileSync('xdotool', ['key', '--window', window, 'ctrl+l']);
  await sleep(200);
  execFileSync('xdotool', ['type', '--window', window, '--delay', '5', path]);
  await sleep(200);
  execFileSync('xdotool', ['key', '--window', window, 'Return']);
}

async function localStorageText(driver) {
  return driver.executeScript(
    'return Object.keys(localStorage).map((key) => key + "=" + localStorage.getItem(key)).join("\\n")');
}

async function scenario(driver, dataHome, work) {
  const pg = { host: process.env.PELMAR_PG_HOST, port: process.env.PELMAR_PG_PORT, user: process.env.PELMAR_PG_USER, password: process.env.PELMAR_PG_PASSWORD };
  let step = 'main window';
  const steps = {
    async mainWindow() {
      await rootKind(driver, 'main');
      sameJson(await driver.executeScript('return window.__PELMAR_LABEL__'), 'main', 'label of the first window');
      await driver.executeScript("localStorage.setItem('e2e.shared', 'from main')");
      check(existsSync(join(dataHome, 'dev.pelmar.app')), 'the set-up did not create the data directory');
    },
    async emptyLauncher() {
      await waitForText(driver, '.launcher-empty h2', /No connections yet/, 'empty launcher');
      sameJson(await textOf(driver, '#launcher-counts'), '0 connections', 'header count');
      await shot(driver, '01-launcher-empty');
    },
    async themes() {
      await click(driver, '.launcher-actions button[title^="Settings"]');
      await click(driver, '.theme-tile[data-theme-id="light"]');
      sameJson(await driver.executeScript('return document.documentElement.dataset.theme'), 'light', 'theme on the root');
      sameJson(await driver.executeScript("return JSON.parse(localStorage.getItem('trelvane.appearance')).theme"),
               'light', 'stored theme');
      await shot(driver, '02-settings-light');
      await click(driver, '.theme-tile[data-theme-id="nord"]');
      await shot(driver, '03-settings-nord');
      await click(driver, '.theme-tile[data-theme-id="dark"]');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await driver.findElements(By.css('.settings'))).length === 0, kStepMs,
                        'Escape did not close the settings');
    },
    async formValidation() {
      await click(driver, '#launcher-new');
      await find(driver, '#form-name');
      const save = await find(driver, '#form-save');
      check(!(await save.isEnabled()), 'Save is enabled with an empty name');
      sameJson(await save.getAttribute('title'), 'Give the connection a name.', 'Save tooltip');
      await typeInto(driver, '#form-name', 'Port check');
      await typeInto(driver, '#form-port', '70000');
      sameJson(await textOf(driver, '.field-error'), 'Port must be between 1 and 65535.', 'port message');
      await shot(driver, '04-form-validation');
      await click(driver, '.back-link');
    },
    async sqliteConnection() {
      const file = join(work, 'e2e.sqlite');
      writeFileSync(file, '');
      await click(driver, '#launcher-new');
      await click(driver, '.engine-choice[data-engine="sqlite"]');
      await typeInto(driver, '#form-name', 'Local SQLite');
      // The shell's own open dialog fills the path.
      await click(driver, '.with-button .btn');
      await answerOpenDialog('Choose a SQLite database', file);
      await driver.wait(async () => (await (await find(driver, '#form-database')).getAttribute('value')) === file,
                        kStepMs, 'the chosen file did not reach the form');
      await click(driver, '#form-test');
      await waitForText(driver, '#form-status', /Connection OK/, 'SQLite test');
      await shot(driver, '05-sqlite-tested');
      await click(driver, '#form-save');
      await find(driver, '.conn-row[data-connection="Local SQLite"]');
      await shot(driver, '06-sqlite-saved');
    },
    async postgresFromUrl() {
      await click(driver, '#launcher-new');
      await typeInto(driver, '#form-url', `postgres://${pg.user}@${pg.host}:${pg.port}/postgres`);
      await (await find(driver, '#form-url')).sendKeys(Key.ENTER);
      await waitForText(driver, '#form-message', /Filled from the URL/, 'URL fill');
      sameJson(await (await find(driver, '#form-port')).getAttribute('value'), String(pg.port), 'port from the URL');
      await typeInto(driver, '#form-name', 'Test PG');
      await typeInto(driver, '#form-password', 'not-the-password');
      await click(driver, '#form-test');
      const failed = await waitForText(driver, '#form-status[data-status="fail"]', /\S/, 'wrong password');
      check(/password|authentication/i.test(failed), `the failure does not name the password: ${failed}`);
      await shot(driver, '07-postgres-wrong-password');
      await typeInto(driver, '#form-password', pg.password);
      await click(driver, '#form-test');
      await waitForText(driver, '#form-status', /Connection OK/, 'PostgreSQL test');
      await shot(driver, '08-postgres-tested');
      await click(driver, '#form-save');
      await find(driver, '.conn-row[data-connection="Test PG"]');
      sameJson(await textOf(driver, '#launcher-counts'), '2 connections · 1 host', 'header count');
    },
    async editConnection() {
      await rowAction(driver, 'Test PG', 'Edit');
      await waitForText(driver, '.form-head h1', /Edit connection/, 'edit form');
      sameJson(await (await find(driver, '#form-password')).getAttribute('placeholder'),
               'Leave blank to keep the saved password', 'password placeholder');
      await typeInto(driver, '#form-name', 'Test PG edited');
      await click(driver, '.segmented button[data-color="green"]');
      await shot(driver, '09-edit');
      await click(driver, '#form-save');
      await find(driver, '.conn-row[data-connection="Test PG edited"]');
    },
    async duplicateAndDelete() {
      await rowAction(driver, 'Test PG edited', 'Duplicate');
      await waitForText(driver, '.toast-success', /Duplicated as/, 'duplicate toast');
      await driver.wait(async () => (await rowNames(driver)).length === 3, kStepMs, 'the copy did not appear');
      await shot(driver, '10-duplicated');
      const copy = (await rowNames(driver)).find((name) => !['Local SQLite', 'Test PG edited'].includes(name));
      await rowAction(driver, copy, 'Delete');
      await click(driver, `.conn-row[data-connection="${copy}"] .btn-danger`);
      await driver.wait(async () => (await rowNames(driver)).length === 2, kStepMs, 'the copy was not deleted');
      await shot(driver, '11-deleted');
    },
    async importEnvFile() {
      const envFile = join(work, 'app.env');
      writeFileSync(envFile, `DATABASE_URL=postgres://${pg.user}:${pg.password}@${pg.host}:${pg.port}/postgres\n`);
      await click(driver, '#launcher-new');
      await click(driver, '#form-env');
      await answerOpenDialog('Import connection settings', envFile);
      await waitForText(driver, '#form-message', /Filled from/, 'env fill');
      await typeInto(driver, '#form-name', 'From env');
      await shot(driver, '12-env-filled');
      await click(driver, '#form-test');
      await waitForText(driver, '#form-status', /Connection OK/, 'env connection test');
      await click(driver, '#form-save');
      await find(driver, '.conn-row[data-connection="From env"]');
    },
    async databasesPage() {
      await click(driver, '.launcher-actions button:nth-child(1)');
      await waitForText(driver, '.databases-head h1', /Databases/, 'databases page');
      await click(driver, '.db-conn');
      await waitForText(driver, '.db-list', /postgres/, 'database list');
      await shot(driver, '13-databases');
      await click(driver, '.databases-head .btn');
      await find(driver, '#launcher-search');
    },
    async noSecretsStored() {
      const stored = await localStorageText(driver);
      for (const secret of [pg.password, 'not-the-password']) {
        check(!stored.includes(secret), 'a password reached local storage');
      }
      check(stored.includes('trelvane.appearance'), 'the settings were not stored');
    },
    async openConnection() {
      // The keyboard path: the search keeps one row, Enter connects it.
      await typeInto(driver, '#launcher-search', 'edited');
      await driver.wait(async () => (await rowNames(driver)).length === 1, kStepMs, 'the search did not filter');
      await (await find(driver, '#launcher-search')).sendKeys(Key.ENTER);
      await waitForText(driver, '#workspace-connected', /Connected to PostgreSQL/, 'workspace');
      await shot(driver, '14-connected');
      try {
        await driver.manage().window().setRect({ width: 980, height: 620 });
        await sleep(300);
        await shot(driver, '15-connected-minimum-size');
        await click(driver, '.rail-add');
        await find(driver, '.launcher-actions');
        await shot(driver, '16-launcher-minimum-size');
        await driver.actions().keyDown(Key.CONTROL).sendKeys('n').keyUp(Key.CONTROL).perform();
        await find(driver, '#form-name');
        await shot(driver, '17-form-minimum-size');
      } catch (error) {
        console.error(`e2e: no minimum-size screenshot: ${error.message}`);
      }
    },
    async bridgeAnswers() {
      sameJson(await postToHost(driver, { kind: 'invoke', cmd: 'no_such_command', args: {} }),
               { ok: false, error: 'Command no_such_command not found' }, 'unknown command');
      sameJson(await postToHost(driver, { kind: 'window', op: 'setTitle', args: { title: 'x' } }),
               { ok: false, error: 'plugin:window|set_title not allowed for the window main' },
               'a main window may not retitle itself');
      sameJson(await postToHost(driver, { kind: 'window', op: 'label' }), { ok: true, value: 'main' }, 'label');
      sameJson(await postToHost(driver, { kind: 'window', op: 'openUrl', args: { url: 'file:///etc/passwd' } }),
               { ok: false,
                 error: 'the opener may not open file:///etc/passwd: only mailto:, tel:, http:// and https:// addresses' },
               'a file: link is refused');
      sameJson(await postToHost(driver, { kind: 'window', op: 'scaleFactor' }), { ok: true, value: 1 }, 'scale factor');
      const size = await postToHost(driver, { kind: 'window', op: 'innerSize' });
      check(size?.ok === true && size.value.width > 0 && size.value.height > 0, `inner size ${JSON.stringify(size)}`);
      sameJson(await postToHost(driver, { kind: 'window', op: 'watchCloseRequest' }),
               { ok: false, error: 'a main window closes without asking its page' }, 'main windows close at once');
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
  if (!which('xdotool')) unavailable('xdotool is not installed (package xdotool)');
  if (!process.env.PELMAR_PG_PORT) unavailable('no test PostgreSQL (run inside tests/services/run_with_services.sh)');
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
    await scenario(driver, dataHome, work);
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
