// The harness of the end-to-end tests of the real program window: WebKitWebDriver starts `pelmar --automation`
// with a temporary data folder, and a test drives the page through the native bridge.
//
//   node tests/e2e/<name>.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/<name>
//
// Needs DISPLAY (tests/services/run_with_services.sh provides an Xvfb) and WebKitWebDriver. Without
// them a test is skipped (exit 77), unless CI or PELMAR_TEST_CI is set: then it fails.
// Screenshots and the driver's log of a failed run stay in the artifacts folder.
import { execFileSync, spawn } from 'node:child_process';
import {
  existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync,
} from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { isDeepStrictEqual } from 'node:util';

import { By, Capabilities, Key, WebDriver, until } from 'selenium-webdriver';
import { Name as CommandName } from 'selenium-webdriver/lib/command.js';
import http from 'selenium-webdriver/http/index.js';

export { sleep };

const kSkip = 77;
const kWholeRunMs = 300_000;
const kDriverStartMs = 15_000;
const kSessionMs = 45_000;
export const kStepMs = 20_000;
const kQuitMs = 15_000;

export function option(name, fallback) {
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

function whereIs(program) {
  const folder = (process.env.PATH ?? '').split(':').find((entry) => entry && existsSync(join(entry, program)));
  return folder ? join(folder, program) : null;
}
const which = (program) => whereIs(program) !== null;

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitForPort(port, ms) {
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
export function childrenOf(pid) {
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

// Calls the page's native bridge directly, the way the front end's bridge module does (a big answer comes as
// its JSON text).
export function postToHost(driver, message) {
  return withTimeout(
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.pelmar.postMessage(arguments[0])
         .then((answer) => done(typeof answer === 'string' ? JSON.parse(answer) : answer),
               (error) => done({ hostRejected: String(error) }));`,
      message,
    ),
    kStepMs,
    `bridge message ${JSON.stringify(message)}`,
  );
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export function sameJson(actual, expected, what) {
  check(isDeepStrictEqual(actual, expected),
        `${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

export async function rootKind(driver, kind) {
  await driver.wait(until.elementLocated(By.css(`#root-kind[data-kind="${kind}"]`)), kStepMs,
                    `the ${kind} root did not appear`);
}

// Without a GPU the window draws its pages without composited layers, and there WebKit's screenshot waits until the
// page draws again, which a still page with a button focused never does: an invisible change each frame meanwhile.
async function takeScreenshot(driver, ms) {
  await driver.executeScript(`if (!window.__e2eDrawing) {
      const dot = document.createElement('div');
      dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
      document.documentElement.appendChild(dot);
      const tick = (now) => {
        dot.style.background = Math.floor(now / 16) % 2 ? 'rgba(0,0,0,0)' : 'rgba(255,255,255,0)';
        if (window.__e2eDrawing) requestAnimationFrame(tick); else dot.remove();
      };
      window.__e2eDrawing = true;
      requestAnimationFrame(tick);
    }`).catch(() => {});
  try {
    return await withTimeout(driver.takeScreenshot(), ms, 'screenshot');
  } finally {
    await driver.executeScript('window.__e2eDrawing = false;').catch(() => {});
  }
}

export async function screenshot(driver, name) {
  try {
    const png = await takeScreenshot(driver, 5_000);
    const file = join(artifacts, `${name}.png`);
    writeFileSync(file, png, 'base64');
    console.error(`e2e: screenshot kept at ${file}`);
  } catch (error) {
    console.error(`e2e: no screenshot: ${error.message}`);
  }
}


export async function shot(driver, name) {
  // Two frames let the page draw its last change (a page that draws no frames, behind a native dialog, is shot
  // as it is); the pause lets the window's drawing catch up with the page.
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    setTimeout(done, 1000);
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`).catch(() => {});
  await sleep(250);
  const png = await takeScreenshot(driver, 15_000);
  writeFileSync(join(artifacts, `${name}.png`), png, 'base64');
}

// The sidebar draws only the tree rows in view, and other scenarios' tables in the shared database can push a row
// below them: a tree row waited for scrolls the tree along (half a view at a time, round to the top) until drawn.
const kSidebarRow = /\.(table|object)-row\b/;

export function namesSidebarRow(css) {
  return kSidebarRow.test(css);
}

export async function scrollSidebarTree(driver) {
  await driver.executeScript(`const tree = document.querySelector('.sidebar .tree');
    if (tree) tree.scrollTop = tree.scrollTop + tree.clientHeight >= tree.scrollHeight ? 0 : tree.scrollTop + tree.clientHeight / 2;`);
  await driver.sleep(50);
}

export async function find(driver, css) {
  if (!kSidebarRow.test(css)) return driver.wait(until.elementLocated(By.css(css)), kStepMs, `${css} did not appear`);
  return driver.wait(async () => {
    const [found] = await driver.findElements(By.css(css));
    if (found) return found;
    await scrollSidebarTree(driver);
    return false;
  }, kStepMs, `${css} did not appear`);
}

export async function click(driver, css) {
  const element = await find(driver, css);
  await driver.wait(until.elementIsEnabled(element), kStepMs, `${css} stayed disabled`);
  await dismissToastsOver(driver, element);
  await element.click();
}

// Toasts float over the page for a few seconds; a user closes one that lies over the control they want.
async function dismissToastsOver(driver, element) {
  const covered = () => driver.executeScript(`
    const target = arguments[0];
    if (target.closest('.toast-host')) return false;
    target.scrollIntoView({ block: 'end', inline: 'nearest' });
    const box = target.getBoundingClientRect();
    const over = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    if (!over || !over.closest('.toast-host')) return false;
    for (const each of document.querySelectorAll('.toast-host .toast button')) each.click();
    return true;`, element);
  await driver.wait(async () => !(await covered()), kStepMs, 'a toast stayed over the control');
}

export async function typeInto(driver, css, text) {
  const element = await find(driver, css);
  await element.clear();
  // clear() fires no input event, so a bound field keeps its old value and may put it back before the typing.
  await driver.executeScript("arguments[0].dispatchEvent(new Event('input', { bubbles: true }))", element);
  await element.sendKeys(text);
}

export async function textOf(driver, css) {
  return (await (await find(driver, css)).getText()).trim();
}

export async function waitForText(driver, css, pattern, what) {
  let matched;
  await driver.wait(async () => {
    for (const element of await driver.findElements(By.css(css))) {
      // An element can go between finding and reading it (a toast timing out beside the awaited one).
      const text = await element.getText().catch(() => null);
      if (text !== null && pattern.test(text)) {
        matched = text;
        return true;
      }
    }
    return false;
  }, kStepMs, `${what}: ${css} never matched ${pattern}`);
  return matched.trim();
}

// The test PostgreSQL that tests/services/run_with_services.sh started, and the scenario's database there.
export function testPostgres() {
  return {
    database: scenarioDatabase(),
    host: process.env.PELMAR_PG_HOST,
    port: process.env.PELMAR_PG_PORT,
    user: process.env.PELMAR_PG_USER,
    password: process.env.PELMAR_PG_PASSWORD,
  };
}

// Saves a connection to the test PostgreSQL as a user does in the launcher: its URL, a name, the password.
export async function savePostgresConnection(driver, pg, name) {
  await click(driver, '#launcher-new');
  await typeInto(driver, '#form-url', `postgres://${pg.user}@${pg.host}:${pg.port}/${pg.database}`);
  await (await find(driver, '#form-url')).sendKeys(Key.ENTER);
  await waitForText(driver, '#form-message', /Filled from the URL/, 'URL fill');
  await typeInto(driver, '#form-name', name);
  await typeInto(driver, '#form-password', pg.password);
  await click(driver, '#form-save');
  await find(driver, `.conn-row[data-connection="${name}"]`);
}

// The native dialogs (GTK file choosers), answered with xdotool.
// The dialog's own window: found by its title, answered by typing a full path into its name field.
export async function findDialog(title) {
  const deadline = Date.now() + kStepMs;
  while (Date.now() < deadline) {
    try {
      const found = execFileSync('xdotool', ['search', '--onlyvisible', '--name', title], { encoding: 'utf8' });
      const window = found.trim().split('\n')[0];
      if (window) return window;
    } catch {
      await sleep(200);
    }
  }
  throw new Error(`the "${title}" dialog did not appear`);
}

// On a loaded machine the dialog can drop typed keys; a dialog still open after Return is typed into again.
export async function answerSaveDialog(title, path) {
  for (let attempt = 0; attempt < 3; ++attempt) {
    const window = await findDialog(title);
    try {
      execFileSync('xdotool', ['windowfocus', '--sync', window]);
      await sleep(300);
      execFileSync('xdotool', ['key', '--window', window, 'ctrl+a']);
      execFileSync('xdotool', ['type', '--window', window, '--delay', '5', path]);
      await sleep(200);
      pressClosingKey('Return');
    } catch {
      // The window went away under us: the last Return was taken.
    }
    if (await dialogClosedWithin(title, kStepMs / 3)) return;
  }
  throw new Error(`the "${title}" dialog stayed open`);
}

export async function cancelDialog(title) {
  const window = await findDialog(title);
  execFileSync('xdotool', ['windowfocus', '--sync', window]);
  await sleep(300);
  pressClosingKey('Escape');
  await dialogGone(title);
}

// The page gets its focus (and its keys) back only once the dialog has gone.
export async function dialogClosedWithin(title, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    try {
      execFileSync('xdotool', ['search', '--onlyvisible', '--name', title], { encoding: 'utf8' });
    } catch {
      await sleep(300);
      return true;
    }
    await sleep(200);
  }
  return false;
}

export async function dialogGone(title) {
  if (!(await dialogClosedWithin(title, kStepMs))) throw new Error(`the "${title}" dialog stayed open`);
}

// Opens a saved connection's workspace through the launcher's search.
// Files each profile ({config, password}) through the page's bridge, then reloads the launcher that lists them.
export async function saveProfiles(driver, profiles) {
  await rootKind(driver, 'main');
  for (const profile of profiles) {
    const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection',
                                             args: { ...profile, sshSecret: null } });
    check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
  }
  await driver.navigate().refresh();
  await rootKind(driver, 'main');
}

// Opens the command palette, types `query` and clicks the first entry whose text holds `label`.
export async function fromPalette(driver, query, label) {
  await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
  await typeInto(driver, '#palette-input', query);
  await driver.wait(async () => driver.executeScript(
    'const item = [...document.querySelectorAll(".palette-item")]' +
    '.find((entry) => entry.textContent.includes(arguments[0]));' +
    'if (item) item.click(); return !!item;', label), kStepMs, `the palette has no "${label}"`);
}

export async function openSavedConnection(driver, name) {
  await typeInto(driver, '#launcher-search', name);
  await (await find(driver, '#launcher-search')).sendKeys(Key.ENTER);
}

// Saves a connection to the test PostgreSQL, opens it and a new query tab; answers the tab's editor.
export async function openPostgresQueryTab(driver, name) {
  await rootKind(driver, 'main');
  await savePostgresConnection(driver, testPostgres(), name);
  await openSavedConnection(driver, name);
  await click(driver, '.strip-new');
  return find(driver, '.query-editor .cm-content');
}

// Replaces the query editor's text as a user would: select all, then type (Escape closes a completion list).
export async function replaceSql(driver, text) {
  const content = await find(driver, '.query-editor .cm-content');
  await content.click();
  await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
  await driver.actions().sendKeys(Key.BACK_SPACE).perform();
  await content.sendKeys(text);
  await driver.actions().sendKeys(Key.ESCAPE).perform();
}

// Runs the statement under the cursor with the run key and waits for the run to end as `status`.
export async function runKeyUntil(driver, status, what) {
  await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
  await driver.wait(async () => (await driver.findElements(
    By.css(`[data-testid="run-status"][data-status="${status}"]`))).length > 0, kStepMs, `${what} did not end as ${status}`);
}

// A screenshot at the window's minimum size, then back to 1280 x 800.
export async function shotAtMinimumSize(driver, name) {
  await driver.manage().window().setRect({ width: 980, height: 620 });
  await shot(driver, name);
  await driver.manage().window().setRect({ width: 1280, height: 800 });
}

// Presses a key that closes the focused dialog. Not with --window: xdotool uses XTEST for such a key only while
// its window has the focus, so the release after the dialog closed went out as an event nobody got, the X server
// kept the key down and auto-repeated it into the page (a repeating Escape shut every menu opened after it).
export function pressClosingKey(key) {
  execFileSync('xdotool', ['key', key]);
}

// The native open dialog is GTK's own under Xvfb: its location field takes the path.
export async function answerOpenDialog(title, path) {
  const window = await findDialog(title);
  execFileSync('xdotool', ['windowfocus', '--sync', window]);
  await sleep(300);
  execFileSync('xdotool', ['key', '--window', window, 'ctrl+l']);
  await sleep(200);
  execFileSync('xdotool', ['type', '--window', window, '--delay', '5', path]);
  await sleep(200);
  pressClosingKey('Return');
}

export async function localStorageText(driver) {
  return driver.executeScript(
    'return Object.keys(localStorage).map((key) => key + "=" + localStorage.getItem(key)).join("\\n")');
}


const kLookups = new Set([CommandName.FIND_ELEMENT, CommandName.FIND_ELEMENTS,
                          CommandName.FIND_CHILD_ELEMENT, CommandName.FIND_CHILD_ELEMENTS]);

// WebKit can match a node that Vue removes before the driver hands it out ("Stale element found when trying
// to create the node handle"); a lookup is only a question about the page, so it is asked again.
function askLookupsAgainOnStaleNodes(session) {
  const execute = session.execute.bind(session);
  session.execute = async (command) => {
    for (let attempt = 1; ; attempt += 1) {
      try {
        return await execute(command);
      } catch (error) {
        if (!kLookups.has(command.getName()) || error.name !== 'StaleElementReferenceError' || attempt === 5) throw error;
        await sleep(50);
      }
    }
  };
}

// Runs named steps in order; a failing step leaves a screenshot named after it.
export async function runSteps(driver, steps) {
  for (const [name, run] of Object.entries(steps)) {
    console.log(`e2e: ${name}`);
    try {
      await run();
    } catch (error) {
      await screenshot(driver, `failed-${name}`);
      throw new Error(`${name}: ${error.message}`);
    }
  }
}

// Runs one scenario against a fresh data folder. The scenario gets the driver of the program's main window,
// the folders, and `restart()`, which quits the program and starts it again on the same data folder (the
// driver of the new program is returned and `context.driver` follows it).
// `options.env` is laid over the window's environment (say a PATH without some tool); the driver is started by
// its full path, so such a PATH need not hold it. `options.wholeRunMs` gives a long scenario more than the usual
// whole run.
export async function runWindowTest(scenario, options = {}) {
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
    ...(options.env ?? {}),
  };

  const port = await freePort();
  const driverLog = join(artifacts, 'webdriver.log');
  const logFd = openSync(driverLog, 'w');
  const driverProcess = spawn(whereIs('WebKitWebDriver'), [`--port=${port}`], { env, stdio: ['ignore', logFd, logFd] });
  let driver;
  let failed = false;
  const wholeRunMs = options.wholeRunMs ?? kWholeRunMs;
  const watchdog = setTimeout(() => {
    console.error(`e2e: the whole run took longer than ${wholeRunMs} ms`);
    for (const pid of [...others.map((other) => other.process.pid), driverProcess.pid]) {
      for (const child of childrenOf(pid)) stopProcess(child);
      stopProcess(pid);
    }
    process.exit(1);
  }, wholeRunMs);

  // Second programs on the same data folder (context.openSecondWindow): a driver process and a session each.
  const others = [];
  try {
    await waitForPort(port, kDriverStartMs);
    const capabilities = new Capabilities({
      'webkitgtk:browserOptions': { binary, args: ['--automation'] },
    });
    const openSession = async (onPort = port) => {
      const session = WebDriver.createSession(new http.Executor(new http.HttpClient(`http://127.0.0.1:${onPort}`)),
                                              capabilities);
      await withTimeout(session.getSession(), kSessionMs, 'New Session (is automation enabled in the program?)');
      askLookupsAgainOnStaleNodes(session);
      await session.manage().setTimeouts({ script: kStepMs, pageLoad: kStepMs, implicit: 0 });
      return session;
    };
    driver = await openSession();
    const context = { driver, dataHome, work };
    // Starts one more program on the same data folder, as a second desktop instance started apart, and answers its
    // driver; it ends with the run.
    context.openSecondWindow = async () => {
      const otherPort = await freePort();
      const otherLog = openSync(join(artifacts, `webdriver-${others.length + 2}.log`), 'w');
      const other = { process: spawn(whereIs('WebKitWebDriver'), [`--port=${otherPort}`],
                                     { env, stdio: ['ignore', otherLog, otherLog] }), driver: null };
      others.push(other);
      await waitForPort(otherPort, kDriverStartMs);
      other.driver = await openSession(otherPort);
      return other.driver;
    };
    context.restart = async () => {
      await withTimeout(driver.quit(), kQuitMs, 'quit');
      driver = null;
      for (const child of childrenOf(driverProcess.pid)) stopProcess(child);
      driver = await openSession();
      context.driver = driver;
      return driver;
    };
    // Ends the window's process with a signal, as a crash or the system would, then opens a new one.
    context.killWindow = async (signal) => {
      for (const child of childrenOf(driverProcess.pid)) {
        try {
          process.kill(child, signal);
        } catch {
          // already gone
        }
      }
      await withTimeout(driver.quit(), kQuitMs, 'quit').catch(() => {});
      driver = await openSession();
      context.driver = driver;
      return driver;
    };
    await scenario(context);
    console.log('e2e: all steps passed');
  } catch (error) {
    failed = true;
    console.error(`e2e: FAILED: ${error.message}`);
    console.error(`e2e: driver log at ${driverLog}`);
  } finally {
    for (const session of [...others.map((other) => other.driver), driver]) {
      if (!session) continue;
      try {
        await withTimeout(session.quit(), kQuitMs, 'quit');
      } catch (error) {
        console.error(`e2e: ${error.message}`);
      }
    }
    for (const pid of [...others.map((other) => other.process.pid), driverProcess.pid]) {
      for (const child of childrenOf(pid)) stopProcess(child);
      stopProcess(pid);
    }
    clearTimeout(watchdog);
    dropScenarioDatabase();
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

// Runs SQL on the scenario's own database of the test PostgreSQL with psql and answers its unaligned output.
export function pgSql(sql) {
  return pgSqlIn(scenarioDatabase(), sql);
}

// Runs SQL with psql in a database of the test PostgreSQL; answers the unaligned output.
export function pgSqlIn(database, sql) {
  return execFileSync('psql', ['-X', '-At', '-v', 'ON_ERROR_STOP=1', '-h', process.env.PELMAR_PG_HOST,
                               '-p', process.env.PELMAR_PG_PORT, '-U', process.env.PELMAR_PG_USER, '-d', database,
                               '-c', sql],
                      { encoding: 'utf8', env: { ...process.env, PGPASSWORD: process.env.PELMAR_PG_PASSWORD } }).trim();
}

// Every scenario works in a PostgreSQL database of its own, named after its file and made afresh on first use, so
// that no other scenario's tables crowd its sidebar or match its lookups; the run drops it at its end.
const kScenarioDatabase = `e2e_scn_${basename(process.argv[1] ?? 'window', '.test.mjs').replace(/[^a-z0-9]+/gi, '_').toLowerCase()}`;
let scenarioDatabaseMade = false;

export function scenarioDatabase() {
  if (!scenarioDatabaseMade && process.env.PELMAR_PG_PORT) {
    pgSqlIn('postgres', `DROP DATABASE IF EXISTS ${kScenarioDatabase} WITH (FORCE)`);
    pgSqlIn('postgres', `CREATE DATABASE ${kScenarioDatabase}`);
    scenarioDatabaseMade = true;
  }
  return kScenarioDatabase;
}

function dropScenarioDatabase() {
  if (!scenarioDatabaseMade) return;
  try {
    pgSqlIn('postgres', `DROP DATABASE IF EXISTS ${kScenarioDatabase} WITH (FORCE)`);
  } catch (error) {
    console.error(`e2e: could not drop ${kScenarioDatabase}: ${error.message}`);
  }
}

// Holds an exclusive lock on a table of the test PostgreSQL from a psql session of its own, so that what reads the
// table waits; `held` settles once the lock is granted, `release` commits and waits for psql to end (10 s at most).
export function pgLockTable(table) {
  const psql = spawn('psql', ['-X', '-At', '-v', 'ON_ERROR_STOP=1', '-h', process.env.PELMAR_PG_HOST,
                              '-p', process.env.PELMAR_PG_PORT, '-U', process.env.PELMAR_PG_USER, '-d', scenarioDatabase()],
                     { stdio: ['pipe', 'pipe', 'inherit'],
                       env: { ...process.env, PGPASSWORD: process.env.PELMAR_PG_PASSWORD } });
  const ended = new Promise((resolve) => psql.on('exit', resolve));
  const held = new Promise((resolve, reject) => {
    let out = '';
    psql.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('locked')) resolve();
    });
    ended.then((code) => reject(new Error(`psql ended (${code}) before locking ${table}`)));
  });
  psql.stdin.write(`BEGIN; LOCK TABLE ${table} IN ACCESS EXCLUSIVE MODE; SELECT 'locked';\n`);
  return {
    held: withTimeout(held, kStepMs, `the lock on ${table}`),
    async release() {
      psql.stdin.end('COMMIT;\n');
      await withTimeout(ended, 10_000, `psql holding ${table} to end`).catch(() => psql.kill('SIGKILL'));
    },
  };
}

// Runs SQL on the test MariaDB with its client; answers the output without column names.
export function mariadbSql(sql) {
  return execFileSync('mariadb', ['-h', process.env.PELMAR_MY_HOST, '-P', process.env.PELMAR_MY_PORT, '-u',
                                  process.env.PELMAR_MY_USER, '-N', '-e', sql],
                      { encoding: 'utf8', env: { ...process.env, MYSQL_PWD: process.env.PELMAR_MY_PASSWORD } }).trim();
}

// A function that runs SQL on a SQLite file with the sqlite3 shell.
export function sqliteSql(file) {
  return (sql) => execFileSync('sqlite3', [file, sql], { encoding: 'utf8' }).trim();
}

// Replaces a code editor's text as a user does: select all, delete, type; Escape closes a completion list.
export async function replaceEditorText(driver, content, text) {
  await content.click();
  await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
  await driver.actions().sendKeys(Key.BACK_SPACE).perform();
  await content.sendKeys(text);
  await driver.actions().sendKeys(Key.ESCAPE).perform();
}

// Runs `sql` in the query editor that is shown (other connections' tabs stay in the page, hidden) and waits for
// the shown run to end as `status`.
export async function runInShownEditor(driver, sql, status) {
  let editor = null;
  await driver.wait(async () => (editor = await driver.executeScript(`return [...document.querySelectorAll('.query-editor')]
    .find((candidate) => candidate.offsetParent !== null) ?? null`)) !== null, kStepMs, 'no query editor is shown');
  await replaceEditorText(driver, await editor.findElement(By.css('.cm-content')), sql);
  await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
  await driver.wait(async () => driver.executeScript(`return [...document.querySelectorAll(
    '[data-testid="run-status"][data-status="${status}"]')].some((run) => run.offsetParent !== null)`), kStepMs,
                    `${sql} did not end as ${status}`);
}

// Saves a connection through the bridge, reloads the page and opens it from the launcher (or the rail's "+").
export async function saveAndOpenConnection(driver, saveArgs) {
  const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args: saveArgs });
  check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
  await driver.navigate().refresh();
  await rootKind(driver, 'main');
  // A reload brings the open connections of the session back; the launcher then opens from the rail.
  await driver.wait(async () => (await driver.findElements(By.css('#launcher-search, .rail-add'))).length > 0,
                    kStepMs, 'neither the launcher nor the workspace appeared');
  await sleep(1000);
  if ((await driver.findElements(By.css('.rail-add'))).length > 0) await click(driver, '.rail-add');
  await typeInto(driver, '#launcher-search', saveArgs.config.name);
  await (await find(driver, '#launcher-search')).sendKeys(Key.ENTER);
}


// Sets the assistant's agent program in its settings, as a user types the path, and closes the settings; the open
// assistant panel then checks that program.
export async function setAssistantProgram(driver, path) {
  await click(driver, '[aria-label="Assistant settings"]');
  const field = await find(driver, '[data-test="cli-path"]');
  const stored = () => driver.executeScript(
    'return JSON.parse(localStorage.getItem("trelvane.assistant") ?? "{}").cliPath');
  // Erased key by key (WebKit's driver selects nothing in a field with Ctrl+A); under load it can drop a key, so
  // the field is typed again until it holds the path.
  for (let attempt = 1; (await stored()) !== path; attempt += 1) {
    check(attempt <= 3, `the path was not stored: ${await stored()}`);
    const old = await field.getAttribute('value');
    await field.sendKeys(Key.END, ...Array(old.length + 5).fill(Key.BACK_SPACE), path, Key.TAB);
    await driver.wait(async () => (await stored()) === path, 3000).catch(() => {});
  }
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await driver.wait(async () => (await driver.findElements(By.css('.settings'))).length === 0, kStepMs,
                    'the settings stayed open');
}

// The project's fake agent program named by `--fake-agent`, and the scenario file it reads, named through the
// program's environment (set before the window starts): `play` rewrites it, so each step sets what the agent does.
export function fakeAgent(prefix) {
  const program = option('--fake-agent');
  if (!program || !existsSync(program)) {
    console.error(`${prefix}: no fake agent program at ${program}`);
    process.exit(1);
  }
  const scenarioFile = join(process.env.TMPDIR ?? tmpdir(), `pelmar-${prefix}-agent-${process.pid}.json`);
  process.env.PELMAR_FAKE_AGENT_SCENARIO = scenarioFile;
  return { program, play: (scenario) => writeScenario(scenarioFile, scenario) };
}

// The fake agent's scenario, replaced whole: a window may run the agent's checks while the next scenario is written,
// and a half-written file reads as an agent with no version.
export function writeScenario(file, scenario) {
  const part = `${file}.part`;
  writeFileSync(part, JSON.stringify(scenario));
  renameSync(part, file);
}

// Saves a PostgreSQL connection to the test server through the bridge, opens it and shows the assistant panel.
export async function openAssistantOn(driver, id, name) {
  await rootKind(driver, 'main');
  const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args: {
    config: { id, name, color: 'gray', isProduction: false, ssh: null, engine: 'postgres',
              host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
              username: process.env.PELMAR_PG_USER, database: scenarioDatabase() },
    password: process.env.PELMAR_PG_PASSWORD, sshSecret: null } });
  check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
  await driver.navigate().refresh();
  await rootKind(driver, 'main');
  await openSavedConnection(driver, name);
  await find(driver, '.strip-new');
  await click(driver, '[data-action="toggle-assistant"]');
  await find(driver, '[data-test="ai-panel"]');
}

// Moves the assistant panel into its own window and switches the driver there; answers both windows' handles.
export async function detachAssistant(driver) {
  const mainHandle = await driver.getWindowHandle();
  await click(driver, '[data-action="ai-detach"]');
  await driver.wait(async () => (await driver.getAllWindowHandles()).length === 2, kStepMs, 'no assistant window');
  const other = (await driver.getAllWindowHandles()).find((handle) => handle !== mainHandle);
  await driver.switchTo().window(other);
  await rootKind(driver, 'assistant');
  return { mainHandle, other };
}

// Drags the docked assistant panel's edge until the panel is `width` pixels wide, then rests the pointer on the
// panel's title, so that the edge's hover line stays out of the screenshots. Not after a context click: WebKit's
// driver delivers that right button's release as a left one, so the page keeps the right button pressed and takes
// every later press for a second button (a mouse down without a pointer down, which the edge never sees).
export async function setAssistantWidth(driver, width) {
  const panel = await find(driver, '[data-test="ai-panel"]');
  const handle = await find(driver, '.ai-dock > .resize-handle');
  const by = Math.round((await panel.getRect()).width - width);
  await driver.actions().move({ origin: handle }).press().move({ origin: handle, x: by, y: 0 }).release()
    .move({ origin: await find(driver, '.ai-head .ai-title') }).perform();
  const now = (await panel.getRect()).width;
  check(Math.abs(now - width) <= 2, `the panel is ${now} px wide, not ${width}`);
}

// Fails when something of the assistant panel sticks out of it sideways: one of its parts scrolls sideways, or an
// element that no box of the panel clips runs past its edges (a menu, a chip that does not wrap, a pushed button).
// What stands on the window itself (a menu's backdrop, a dialog) is not the panel's.
export async function checkPanelFits(driver, what) {
  const faults = await driver.executeScript(`
    const panel = document.querySelector('[data-test="ai-panel"]');
    const box = panel.getBoundingClientRect();
    const named = (e) => e.tagName.toLowerCase() + (e.dataset.test ? '[' + e.dataset.test + ']' : '') +
      [...e.classList].map((name) => '.' + name).join('');
    const faults = [];
    for (const part of [panel, ...panel.querySelectorAll('.ai-head, .ai-chat, .ai-composer, .ai-foot')])
      if (part.scrollWidth > part.clientWidth + 1)
        faults.push(named(part) + ' scrolls sideways (' + part.scrollWidth + ' > ' + part.clientWidth + ')');
    for (const element of panel.querySelectorAll('*')) {
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 || (rect.left >= box.left - 1 && rect.right <= box.right + 1)) continue;
      let loose = getComputedStyle(element).position !== 'fixed';
      for (let up = element.parentElement; up && up !== panel && loose; up = up.parentElement) {
        const style = getComputedStyle(up);
        loose = style.overflowX === 'visible' && style.position !== 'fixed';
      }
      if (loose)
        faults.push(named(element) + ' runs past the panel (' + Math.round(rect.left) + ' to ' + Math.round(rect.right) +
                    ', the panel ' + Math.round(box.left) + ' to ' + Math.round(box.right) + ')');
    }
    return faults;`);
  check(faults.length === 0, `${what}: ${faults.join('; ')}`);
}

// Fails when a check box, radio button or select on the page is drawn by the browser instead of the theme, or when
// the page shows a date or time field at all: the browser draws those whatever their style says.
export async function checkThemedControls(driver, what) {
  const native = await driver.executeScript(`
    const kBrowserDrawn = ['date', 'time', 'datetime-local', 'month', 'week'];
    return [...document.querySelectorAll('input[type="checkbox"], input[type="radio"], select, input[type]')]
      .filter((control) => control.getClientRects().length > 0)
      .filter((control) => control.tagName === 'SELECT' || ['checkbox', 'radio'].includes(control.type)
        ? getComputedStyle(control).appearance !== 'none' : kBrowserDrawn.includes(control.getAttribute('type')))
      .map((control) => control.outerHTML.slice(0, 120));`);
  check(native.length === 0, `${what}: controls drawn by the browser: ${native.join(' | ')}`);
}

// Fails when a control of the page lies under the jobs tray: every point of the tray must hit the tray itself.
export async function checkTrayCoversNothing(driver, what) {
  const covered = await driver.executeScript(`
    const tray = document.querySelector('[data-testid="jobs-tray"]');
    if (!tray) return ['no jobs tray'];
    const box = tray.getBoundingClientRect();
    const hidden = [];
    // The part of an element that shows: its box cut by every scrolling or clipping box around it.
    const shown = (element) => {
      let { left, top, right, bottom } = element.getBoundingClientRect();
      for (let outer = element.parentElement; outer; outer = outer.parentElement) {
        if (getComputedStyle(outer).overflow === 'visible') continue;
        const clip = outer.getBoundingClientRect();
        left = Math.max(left, clip.left); top = Math.max(top, clip.top);
        right = Math.min(right, clip.right); bottom = Math.min(bottom, clip.bottom);
      }
      return { left, top, right, bottom };
    };
    for (const element of document.querySelectorAll('button, input, select, textarea, a, [role="treeitem"]')) {
      // A toast floats over everything for a few seconds by design; it is no control of the page.
      if (tray.contains(element) || element.closest('.toast-host')) continue;
      const rect = shown(element);
      if (rect.right <= rect.left || rect.bottom <= rect.top) continue;
      const overlaps = rect.left < box.right && rect.right > box.left && rect.top < box.bottom && rect.bottom > box.top;
      if (overlaps) hidden.push(element.outerHTML.slice(0, 100));
    }
    return hidden;`);
  check(covered.length === 0, `${what}: under the jobs tray: ${covered.join(' | ')}`);
}

// What every finished-looking screen holds to: themed controls, and a jobs tray, while one shows, covering nothing.
export async function checkLooksFinished(driver, what) {
  await checkThemedControls(driver, what);
  if ((await driver.findElements({ css: '[data-testid="jobs-tray"]' })).length > 0) await checkTrayCoversNothing(driver, what);
}

// Flips the theme with the title bar's button, as a user does, until the page root carries `theme`.
export async function switchThemeTo(driver, theme) {
  await click(driver, '.titlebar [aria-label^="Switch to"]');
  await driver.wait(async () => (await driver.executeScript('return document.documentElement.dataset.theme')) === theme,
                    kStepMs, `the theme did not become ${theme}`);
}

// The visible text of every element matching `css`, joined by line breaks.
export async function pageText(driver, css) {
  return driver.executeScript('return [...document.querySelectorAll(arguments[0])].map((n) => n.innerText).join("\\n")', css);
}

// Waits until the text of `css` matches `pattern`; answers the text, or fails with the last one seen.
export async function waitForPage(driver, css, pattern, what) {
  let last = '';
  await driver.wait(async () => pattern.test((last = await pageText(driver, css))), kStepMs, what)
    .catch((error) => { throw new Error(`${error.message}; last: ${last}`); });
  return last;
}

// Clicks the shown, enabled button labelled `label` inside `scope`.
export async function clickButton(driver, scope, label) {
  await driver.wait(async () => driver.executeScript(`
    const button = [...document.querySelectorAll(arguments[0] + ' button')]
      .find((b) => b.offsetParent !== null && !b.disabled && b.innerText.trim() === arguments[1]);
    if (!button) return false;
    button.click();
    return true;`, scope, label), kStepMs, `no button "${label}" in ${scope}`);
}

// Waits until no dialog is open.
export async function noModal(driver) {
  await driver.wait(async () => (await driver.executeScript("return document.querySelectorAll('.modal-panel').length")) === 0,
                    kStepMs, 'a dialog stayed open');
}

// Chooses the option showing `text` in the shown select matching `css`, as a change event.
export async function selectOption(driver, css, text) {
  await driver.wait(async () => driver.executeScript(`
    const select = [...document.querySelectorAll(arguments[0])].find((n) => n.offsetParent !== null);
    const option = select && [...select.options].find((o) => o.text.trim() === arguments[1]);
    if (!option) return false;
    select.value = option.value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    return true;`, css, text), kStepMs, `no option "${text}" in ${css}`);
}

// Chooses `text` in the shown table picker matching `css` as a user does: types it into the field, then clicks the
// row of that name in the narrowed list.
export async function pickTable(driver, css, text) {
  const field = await driver.wait(async () => {
    for (const input of await driver.findElements({ css: `${css} input[role="combobox"]` }))
      if (await input.isDisplayed()) return input;
    return null;
  }, kStepMs, `no table picker ${css}`);
  await field.click();
  await field.sendKeys(text);
  await driver.wait(async () => driver.executeScript(`
    const picker = [...document.querySelectorAll(arguments[0])].find((n) => n.offsetParent !== null);
    const row = picker && [...picker.querySelectorAll('[role="option"]')].find((o) => o.textContent.trim() === arguments[1]);
    if (!row) return false;
    row.click();
    return true;`, css, text), kStepMs, `no row "${text}" in ${css}`);
  await driver.wait(async () => (await field.getAttribute('value')) === text, kStepMs, `${css} did not show "${text}"`);
}

// The contrast of the text of the first element matching `css` on what shows under it: its own background and those
// around it laid over each other, translucent ones too (the page's canvas does the blending).
export async function textContrast(driver, css) {
  return driver.executeScript(`
    const element = document.querySelector(arguments[0]);
    if (!element) return 0;
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const paint = canvas.getContext('2d', { willReadFrequently: true });
    const pixel = () => [...paint.getImageData(0, 0, 1, 1).data];
    const layers = [];
    for (let up = element; up; up = up.parentElement) {
      const colour = getComputedStyle(up).backgroundColor;
      layers.unshift(colour);
      paint.clearRect(0, 0, 1, 1);
      paint.fillStyle = colour;
      paint.fillRect(0, 0, 1, 1);
      if (pixel()[3] === 255) break;
    }
    paint.fillStyle = 'white';
    paint.fillRect(0, 0, 1, 1);
    for (const colour of layers) {
      paint.fillStyle = colour;
      paint.fillRect(0, 0, 1, 1);
    }
    const below = pixel();
    paint.fillStyle = getComputedStyle(element).color;
    paint.fillRect(0, 0, 1, 1);
    const text = pixel();
    const luminance = (rgb) => rgb.slice(0, 3).map((c) => c / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
      .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    const [light, dark] = [luminance(text), luminance(below)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);`, css);
}

// The items (`itemCss`) of the menu at `css`: each one's text, role, whether it is the shared menu item, and
// the contrast of its text on the first painted surface under the menu.
export async function menuItemsOf(driver, css, itemCss = 'button') {
  return driver.executeScript(`
    const rgb = (text) => text.match(/[\\d.]+/g).slice(0, 3).map(Number);
    const luminance = ([r, g, b]) => [r, g, b].map((c) => c / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
      .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (one, other) => {
      const [light, dark] = [luminance(one), luminance(other)].sort((a, b) => b - a);
      return (light + 0.05) / (dark + 0.05);
    };
    const menu = document.querySelector(arguments[0]);
    let surface = menu;
    while (getComputedStyle(surface).backgroundColor === 'rgba(0, 0, 0, 0)') surface = surface.parentElement;
    const below = rgb(getComputedStyle(surface).backgroundColor);
    return { role: menu.getAttribute('role'), items: [...menu.querySelectorAll(arguments[1])].map((item) => ({
      text: item.textContent.trim(), role: item.getAttribute('role'), shared: item.classList.contains('menu-item'),
      ratio: ratio(rgb(getComputedStyle(item).color), below),
    })) };`, css, itemCss);
}
