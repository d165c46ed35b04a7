// End-to-end check of the real program window: the launcher, settings, the connection form, import and export
// of connections, opening a connection and the tab windows' bridge.
//
//   node tests/e2e/window.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/window
import { existsSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { By, Key, until } from 'selenium-webdriver';

import {
  check,
  sameJson,
  rootKind,
  screenshot,
  shot,
  find,
  click,
  typeInto,
  textOf,
  waitForText,
  postToHost,
  answerOpenDialog,
  localStorageText,
  kStepMs,
  option,
  runSteps,
  runWindowTest,
  testPostgres,
} from './harness.mjs';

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

async function scenario({ driver, dataHome, work }) {
  const pg = testPostgres();
  const steps = {
    async mainWindow() {
      await rootKind(driver, 'main');
      sameJson(await driver.executeScript('return window.__PELMAR_LABEL__'), 'main', 'label of the first window');
      await driver.executeScript("localStorage.setItem('e2e.shared', 'from main')");
      check(existsSync(join(dataHome, 'dev.pelmar.app')), 'the set-up did not create the data directory');
    },
    async mcpSetupNamesTheProgram() {
      // The window runs in the program beside pelmar; an agent must be told to start pelmar itself.
      const answer = await postToHost(driver, { kind: 'invoke', cmd: 'mcp_setup_info', args: {} });
      sameJson(answer?.value?.binary, realpathSync(option('--binary')), 'the program the MCP set-up names');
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
      // General: session restore and the query library folder, which the set-up created at its default.
      await driver.executeScript(
        "[...document.querySelectorAll('.settings .nav-item')].find((item) => item.textContent.trim() === 'General').click()");
      const folder = () => driver.executeScript(
        "return document.querySelector('[data-testid=\"library-folder\"] code')?.getAttribute('title') ?? ''");
      await driver.wait(async () => /\/Pelmar Queries$/.test(await folder()), kStepMs,
                        'the query library folder did not show');
      check((await driver.findElements(By.css('[data-action="library-default"]'))).length === 0,
            'Use default is offered for the default folder');
      const restore = '[aria-label="Restore last session on launch"]';
      await click(driver, restore);
      sameJson(await driver.executeScript("return JSON.parse(localStorage.getItem('trelvane.general')).restoreSession"),
               false, 'stored session restore after switching it off');
      await shot(driver, '03b-settings-general');
      await click(driver, restore);
      sameJson(await (await find(driver, restore)).getAttribute('aria-checked'), 'true', 'session restore back on');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await driver.findElements(By.css('.settings'))).length === 0, kStepMs,
                        'Escape did not close the settings');
    },
    async formValidation() {
      await click(driver, '#launcher-new');
      await find(driver, '#form-name');
      // A new form says nothing is wrong until the user types in a field or presses Test or Save.
      const save = await find(driver, '#form-save');
      check((await driver.findElements(By.css('.field-error'))).length === 0, 'a new form shows a validation message');
      check(await save.isEnabled(), 'Save is disabled before the user did anything');
      await typeInto(driver, '#form-name', 'Port check');
      await typeInto(driver, '#form-port', '70000');
      sameJson(await textOf(driver, '.field-error'), 'Port must be between 1 and 65535.', 'port message');
      check(!(await save.isEnabled()), 'Save is enabled with port 70000');
      sameJson(await save.getAttribute('title'), 'Port must be between 1 and 65535.', 'Save tooltip');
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
    // The export dialog loads when first opened; cancelled, it writes nothing.
    async exportDialog() {
      await click(driver, '#launcher-export');
      await waitForText(driver, '#transfer-title', /Export connections/, 'export dialog');
      await waitForText(driver, '.select-all', /1 of 1 selected/, 'export selection');
      await shot(driver, '06b-export-dialog');
      await click(driver, '.modal-foot .btn:not(.btn-primary)');
      await driver.wait(async () => (await driver.findElements(By.css('#transfer-title'))).length === 0, kStepMs,
                        'the export dialog stayed open');
    },
    async postgresFromUrl() {
      await click(driver, '#launcher-new');
      await typeInto(driver, '#form-url', `postgres://${pg.user}@${pg.host}:${pg.port}/${pg.database}`);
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
      writeFileSync(envFile, `DATABASE_URL=postgres://${pg.user}:${pg.password}@${pg.host}:${pg.port}/${pg.database}\n`);
      await click(driver, '#launcher-new');
      await click(driver, '#form-env');
      await answerOpenDialog('Import connection settings', envFile);
      await waitForText(driver, '#form-message', /Filled from/, 'env fill');
      await typeInto(driver, '#form-name', 'From env');
      await shot(driver, '12-env-filled');
      await click(driver, '#form-test');
      await waitForText(driver, '#form-status', /Connection OK/, 'env connection test');
      // The earlier steps' toasts may still lie over the form's foot, as they would for a user.
      for (const dismiss of await driver.findElements(By.css('.toast-host [aria-label="Dismiss"]'))) {
        await dismiss.click().catch(() => undefined);
      }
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
      // The tab window's root also announces itself ("tabwin:ready"): look for this test's event.
      const hello = "return window.__e2eSeen.find((seen) => seen.event === 'e2e:hello')";
      await driver.wait(async () => (await driver.executeScript(hello)) != null, kStepMs,
                        'the event did not reach the main window');
      sameJson(await driver.executeScript(hello),
               { event: 'e2e:hello', payload: { from: tabLabel } }, 'delivered event');
    },
  };
  await runSteps(driver, steps);
}
await runWindowTest(scenario);
