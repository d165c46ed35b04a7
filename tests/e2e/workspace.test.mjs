// End-to-end check of the workspace: the schema sidebar against a PostgreSQL fixture of several schemas, tabs by
// mouse and keyboard, the session across a restart, tab windows, and the command palette.
//
//   node tests/e2e/workspace.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/workspace
import { execFileSync } from 'node:child_process';

import { By, Key, until } from 'selenium-webdriver';

import {
  check,
  sameJson,
  rootKind,
  shot,
  find,
  click,
  typeInto,
  waitForText,
  textOf,
  kStepMs,
  openSavedConnection,
  savePostgresConnection,
  testPostgres,
  runSteps,
  runWindowTest,
  sleep,
  scenarioDatabase,
  switchThemeTo,
  menuItemsOf,
} from './harness.mjs';

const pg = testPostgres();

// Two schemas with tables, views and routines, made through psql as the test's own connection.
const kFixture = `
DROP SCHEMA IF EXISTS e2e_shop CASCADE;
DROP SCHEMA IF EXISTS e2e_hr CASCADE;
CREATE SCHEMA e2e_shop;
CREATE SCHEMA e2e_hr;
CREATE TABLE e2e_shop.customers (id serial PRIMARY KEY, name text NOT NULL);
CREATE TABLE e2e_shop.orders (id serial PRIMARY KEY, customer_id int REFERENCES e2e_shop.customers, total numeric);
CREATE TABLE e2e_shop.order_items (order_id int REFERENCES e2e_shop.orders, sku text);
CREATE VIEW e2e_shop.orders_v AS SELECT id, total FROM e2e_shop.orders;
CREATE FUNCTION e2e_shop.reorder(n int) RETURNS int LANGUAGE sql AS 'SELECT n + 1';
CREATE TABLE e2e_hr.employees (id serial PRIMARY KEY, name text);
CREATE VIEW e2e_hr.staff_v AS SELECT name FROM e2e_hr.employees;
`;

function psql(sql) {
  execFileSync('psql', ['-X', '-v', 'ON_ERROR_STOP=1', '-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', scenarioDatabase(), '-c', sql], {
    env: { ...process.env, PGPASSWORD: pg.password },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
}

const ctrl = (driver, key) => driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();

async function tabTitles(driver) {
  return driver.executeScript(
    "return [...document.querySelectorAll('.editor-tab .tab-title')].map((tab) => tab.textContent.trim())");
}

async function sidebarLabels(driver) {
  return driver.executeScript(
    "return [...document.querySelectorAll('.table-row .label')].map((row) => row.textContent.trim())");
}

function sameJsonQuiet(actual, expected) {
  return JSON.stringify(actual) === JSON.stringify(expected);
}

async function waitFor(driver, what, condition) {
  await driver.wait(condition, kStepMs, what);
}

async function scenario(context) {
  let driver = context.driver;
  const otherWindow = async (known) => {
    let handle;
    await waitFor(driver, 'the tab window did not appear', async () => {
      handle = (await driver.getAllWindowHandles()).find((candidate) => !known.includes(candidate));
      return handle !== undefined;
    });
    return handle;
  };

  const steps = {
    async fixture() {
      psql(kFixture);
      await rootKind(driver, 'main');
    },
    async saveConnection() {
      await savePostgresConnection(driver, pg, 'Shop');
    },
    async sidebarListsSchemas() {
      await openSavedConnection(driver, 'Shop');
      await find(driver, '#sidebar-filter');
      await waitFor(driver, 'the fixture tables did not show', async () =>
        (await sidebarLabels(driver)).includes('e2e_shop.orders'));
      const labels = await sidebarLabels(driver);
      for (const name of ['e2e_shop.customers', 'e2e_shop.orders_v', 'e2e_hr.employees', 'e2e_hr.staff_v']) {
        check(labels.includes(name), `${name} is not in the sidebar: ${labels.join(', ')}`);
      }
      await find(driver, '.object-row[data-object^="function:e2e_shop.reorder"]');
      await shot(driver, '01-sidebar');
    },
    async columnsAreReadOnExpand() {
      const row = await find(driver, '.table-row[data-table="e2e_shop.orders"]');
      check((await driver.findElements(By.css('.column-row'))).length === 0, 'columns were drawn before any expansion');
      await row.findElement(By.css('.chevron')).click();
      const columnNames = () => driver.executeScript(
        "return [...document.querySelectorAll('.column-row .label')].map((row) => row.textContent.trim())");
      await waitFor(driver, 'the columns of orders were not read', async () => (await columnNames()).length === 3);
      sameJson(await columnNames(), ['id', 'customer_id', 'total'], 'columns of e2e_shop.orders');
      await shot(driver, '02-expanded');
      await row.findElement(By.css('.chevron')).click();
    },
    async filterAndSchema() {
      await typeInto(driver, '#sidebar-filter', 'ord');
      await waitFor(driver, 'the filter did not narrow the list', async () =>
        !(await sidebarLabels(driver)).includes('e2e_shop.customers'));
      // Other scenarios' tables in the shared database match the filter too.
      const narrowed = (await sidebarLabels(driver)).filter((label) => label.startsWith('e2e_shop.'));
      sameJson(narrowed, ['e2e_shop.order_items', 'e2e_shop.orders', 'e2e_shop.orders_v'], 'filtered fixture tables');
      await find(driver, '.object-row[data-object^="function:e2e_shop.reorder"]');
      await shot(driver, '03-filtered');
      await (await find(driver, '#sidebar-filter')).sendKeys(Key.ESCAPE);
      await driver.executeScript(`
        const select = document.querySelector('#sidebar-schema');
        select.value = [...select.options].find((option) => option.text === 'e2e_hr').value;
        select.dispatchEvent(new Event('change'));`);
      await waitFor(driver, 'the schema choice did not narrow the list', async () => {
        const labels = await sidebarLabels(driver);
        return labels.length === 2 && labels.every((label) => label.startsWith('e2e_hr.'));
      });
      await shot(driver, '04-schema-e2e_hr');
      await driver.executeScript(`
        const select = document.querySelector('#sidebar-schema');
        select.value = select.options[0].value;
        select.dispatchEvent(new Event('change'));`);
    },
    async treeByKeysAlone() {
      const cursorTable = () => driver.executeScript(
        "return document.querySelector('.tree-row[data-cursor=\"true\"]')?.dataset.table ?? null");
      await typeInto(driver, '#sidebar-filter', 'employ');
      await waitFor(driver, 'the filter did not narrow the list', async () =>
        sameJsonQuiet((await sidebarLabels(driver)).filter((label) => label.startsWith('e2e_')), ['e2e_hr.employees']));
      await (await find(driver, '#sidebar-filter')).sendKeys(Key.ARROW_DOWN);
      await waitFor(driver, 'Down from the filter did not enter the tree', async () =>
        driver.executeScript("return document.activeElement?.dataset.testid === 'sidebar-tree'"));
      const tree = await find(driver, '[data-testid="sidebar-tree"]');
      for (let presses = 0; presses < 40 && (await cursorTable()) !== 'e2e_hr.employees'; presses += 1) {
        await tree.sendKeys(Key.ARROW_DOWN);
      }
      sameJson(await cursorTable(), 'e2e_hr.employees', 'the row under the cursor');
      await tree.sendKeys(Key.ARROW_RIGHT);
      await waitFor(driver, 'Right did not open the table', async () =>
        (await driver.findElements(By.css('.column-row'))).length === 2);
      await shot(driver, '03b-tree-by-keys');
      await tree.sendKeys(Key.ARROW_DOWN);
      await tree.sendKeys(Key.ARROW_LEFT);
      sameJson(await cursorTable(), 'e2e_hr.employees', 'Left from a column went back to its table');
      await tree.sendKeys(Key.ARROW_LEFT);
      await waitFor(driver, 'Left did not close the table', async () =>
        (await driver.findElements(By.css('.column-row'))).length === 0);
      await tree.sendKeys(Key.ENTER);
      await find(driver, '.editor-tab[data-key="t:e2e_hr.employees"]');
      const tabStops = await driver.executeScript(
        "return document.querySelectorAll('[data-testid=\"sidebar-tree\"] button:not([tabindex=\"-1\"])').length");
      sameJson(tabStops, 0, 'buttons inside the tree that take a Tab stop');
      await (await find(driver, '#sidebar-filter')).sendKeys(Key.ESCAPE);
      await click(driver, '.editor-tab[data-key="t:e2e_hr.employees"] .tab-close');
    },
    async panelsGiveWayToTheEditor() {
      const widths = () => driver.executeScript(`
        const width = (css) => Math.round(document.querySelector(css)?.getBoundingClientRect().width ?? 0);
        return { editor: width('.editor-area'), side: width('[data-testid="side-panel"]'), ai: width('.ai-dock'),
                 page: document.documentElement.scrollWidth, window: innerWidth };`);
      await click(driver, '[data-action="toggle-history"]');
      await find(driver, '[data-testid="side-panel"]');
      await click(driver, '[data-action="toggle-assistant"]');
      await find(driver, '.ai-dock');
      await sleep(300);
      const open = await widths();
      check(open.editor >= 420 && open.side >= 240 && open.ai >= 320 && open.page <= open.window,
            `with History and the assistant open at 1280 px: ${JSON.stringify(open)}`);
      await shot(driver, '04b-panels-give-way');
      await click(driver, '[data-action="toggle-assistant"]');
      await click(driver, '[data-action="toggle-history"]');
    },
    async pinTable() {
      const row = await find(driver, '.table-row[data-table="e2e_shop.orders"]');
      await driver.actions().contextClick(row).perform();
      await click(driver, '.table-menu [data-action="pin"]');
      await waitForText(driver, '.heading[data-section="pinned"]', /pinned/i, 'the Pinned section');
      sameJson((await sidebarLabels(driver))[0], 'e2e_shop.orders', 'first row after pinning');
      const stored = await driver.executeScript("return localStorage.getItem('trelvane.pinnedTables')");
      check(stored.includes('e2e_shop.orders'), `pinned tables stored as ${stored}`);
    },
    async tabsByMouseAndKeyboard() {
      await click(driver, '.table-row[data-table="e2e_shop.customers"]');
      await find(driver, '.editor-tab[data-key="t:e2e_shop.customers"]');
      await click(driver, '.strip-new');
      await waitFor(driver, 'the new query tab did not open', async () => (await tabTitles(driver)).includes('Query 1'));
      const editor = await find(driver, '.tab-body:not([style*="display: none"]) .cm-content');
      await editor.sendKeys('select id from orders');
      await driver.actions().sendKeys(Key.ESCAPE).perform(); // closes a completion list
      await ctrl(driver, 't');
      await waitFor(driver, 'Ctrl+T did not open a tab', async () => (await tabTitles(driver)).includes('Query 2'));
      sameJson(await tabTitles(driver), ['customers', 'Query 1', 'Query 2'], 'tabs after opening');
      await shot(driver, '05-tabs');
      await ctrl(driver, 'w');
      await waitFor(driver, 'Ctrl+W did not close the tab', async () => !(await tabTitles(driver)).includes('Query 2'));
      await click(driver, '.editor-tab[data-key="t:e2e_shop.customers"] .tab-close');
      await waitFor(driver, 'the close button did not close the table', async () =>
        !(await tabTitles(driver)).includes('customers'));
      sameJson(await tabTitles(driver), ['Query 1'], 'tabs after closing');
    },
    async palette() {
      await ctrl(driver, 'k');
      await typeInto(driver, '#palette-input', 'employ');
      await waitFor(driver, 'the palette did not highlight employees', async () =>
        /employees/.test(await driver.executeScript("return document.querySelector('.palette-item.on')?.textContent ?? ''")));
      await shot(driver, '06-palette');
      await (await find(driver, '#palette-input')).sendKeys(Key.ENTER);
      await find(driver, '.editor-tab[data-key="t:e2e_hr.employees"]');
      await click(driver, '.editor-tab[data-key="t:e2e_hr.employees"] .tab-close');
      await click(driver, '.editor-tab[data-key^="q:"]');
    },
    async sessionSaved() {
      await sleep(600); // the session is written 400 ms after the last change
      const saved = await driver.executeScript("return JSON.parse(localStorage.getItem('trelvane.session'))");
      sameJson(saved.tabs.map((tab) => tab.sql), ['select id from orders'], 'saved tab text');
    },
  };
  const afterRestart = {
    async sessionSurvivesRestart() {
      await rootKind(driver, 'main');
      await waitFor(driver, 'the saved tab did not come back', async () => (await tabTitles(driver)).includes('Query 1'));
      const text = await textOf(driver, '.tab-body:not([style*="display: none"]) .cm-content');
      sameJson(text, 'select id from orders', 'restored text');
      sameJson((await sidebarLabels(driver))[0], 'e2e_shop.orders', 'pinned table after the restart');
      const paneHeight = await driver.executeScript(
        "return document.querySelector('.tab-body:not([style*=\"display: none\"]) .editor-pane')?.offsetHeight ?? 0");
      check(paneHeight >= 250, `the editor pane came back ${paneHeight} px high, not the stored 260`);
      await shot(driver, '07-restored');
    },
    // The tab menu is drawn from the one menu item every menu shares: each is a named menu item whose text,
    // disabled or not, reads at 4.5 : 1 on the menu in both themes; no button on the window is nameless.
    async menuItemsAndButtonsInBothThemes() {
      // The window starts dark; back from light it repaints only what changes, so the dark one is shot first.
      for (const theme of ['dark', 'light']) {
        if ((await driver.executeScript('return document.documentElement.dataset.theme')) !== theme) {
          await switchThemeTo(driver, theme);
        }
        await driver.actions().contextClick(await find(driver, '.editor-tab[data-key^="q:"]')).perform();
        await find(driver, '.tab-menu');
        const { items } = await menuItemsOf(driver, '.tab-menu');
        check(items.length >= 7, `${theme}: the tab menu holds ${items.length} items`);
        for (const item of items) {
          check(item.role === 'menuitem' && item.shared, `${theme}: "${item.text}" is not the shared menu item`);
          check(item.ratio >= 4.5, `${theme}: "${item.text}" reads at ${item.ratio.toFixed(2)} : 1 on the menu`);
        }
        const nameless = await driver.executeScript(`
          return [...document.querySelectorAll('button')].filter((button) => button.getClientRects().length > 0)
            .filter((button) => !button.textContent.trim() && !button.getAttribute('aria-label') && !button.title)
            .map((button) => button.outerHTML.slice(0, 100));`);
        check(nameless.length === 0, `${theme}: buttons without a name: ${nameless.join(' | ')}`);
        await shot(driver, `07b-tab-menu-${theme}`);
        await driver.actions().sendKeys(Key.ESCAPE).perform();
        await waitFor(driver, 'Escape did not close the tab menu', async () =>
          (await driver.findElements(By.css('.tab-menu'))).length === 0);
      }
      await switchThemeTo(driver, 'dark');
    },
    async tabWindowKeepsAndDocks() {
      const mainHandle = await driver.getWindowHandle();
      const tab = await find(driver, '.editor-tab[data-key^="q:"]');
      await driver.actions().contextClick(tab).perform();
      await click(driver, '.tab-menu [data-action="new-window"]');
      const tabHandle = await otherWindow([mainHandle]);
      await waitFor(driver, 'the tab did not leave the main window', async () => (await tabTitles(driver)).length === 0);
      await driver.switchTo().window(tabHandle);
      await rootKind(driver, 'tab');
      await waitForText(driver, '.cm-content', /select id from orders/, 'text in the tab window');
      sameJson(await textOf(driver, '.cm-content'), 'select id from orders', 'text in the tab window');
      await driver.executeScript(`const line = document.querySelector('.cm-content .cm-line:last-child');
        const range = document.createRange(); range.selectNodeContents(line); range.collapse(false);
        const selection = getSelection(); selection.removeAllRanges(); selection.addRange(range);`);
      await (await find(driver, '.cm-content')).sendKeys(' where total = 10');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await shot(driver, '08-tab-window');
      await sleep(600); // synced to the owner
      await click(driver, '#tabwin-dock');
      await driver.switchTo().window(mainHandle);
      await waitFor(driver, 'the docked tab did not come back', async () => (await tabTitles(driver)).includes('Query 1'));
      const docked = await textOf(driver, '.tab-body:not([style*="display: none"]) .cm-content');
      sameJson(docked, 'select id from orders where total = 10', 'docked text');
      await waitFor(driver, 'the tab window did not close', async () => (await driver.getAllWindowHandles()).length === 1);
      await shot(driver, '09-docked');
    },
    async tabWindowMarksAndCtrlWDocks() {
      const mainHandle = await driver.getWindowHandle();
      const tab = await find(driver, '.editor-tab[data-key^="q:"]');
      await driver.actions().contextClick(tab).perform();
      await click(driver, '.tab-menu [data-action="new-window"]');
      const tabHandle = await otherWindow([mainHandle]);
      await driver.switchTo().window(tabHandle);
      await rootKind(driver, 'tab');
      const unsaved = await find(driver, '.tab-window-bar .tab-window-dirty');
      sameJson(await unsaved.getAttribute('title'), 'Not saved', 'the mark of an unsaved query');
      sameJson(await (await find(driver, '#tabwin-dock')).getAttribute('title'),
               'Dock this tab back into the main window (closing the window docks it too)', 'the Dock hint');
      await (await find(driver, '.cm-content')).click();
      await ctrl(driver, 'a');
      await (await find(driver, '.cm-content')).sendKeys('begin');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
      const badge = await find(driver, '.tab-window-bar .tab-window-tx');
      sameJson(await badge.getText(), 'TX', 'the transaction badge');
      sameJson(await badge.getAttribute('title'), 'Open transaction — COMMIT or ROLLBACK to finish', 'its hint');
      check((await driver.findElements(By.css('.tab-window-bar .tab-window-dirty'))).length === 0,
            'the unsaved mark shows beside TX');
      await shot(driver, '09b-tab-window-tx');
      // The close-tab key docks the tab, open transaction and all.
      await ctrl(driver, 'w');
      await driver.switchTo().window(mainHandle);
      await waitFor(driver, 'Ctrl+W did not dock the tab', async () => (await tabTitles(driver)).includes('Query 1'));
      await waitFor(driver, 'the tab window stayed', async () => (await driver.getAllWindowHandles()).length === 1);
      await find(driver, '.editor-tab[data-key^="q:"] .tab-tx');
      await shot(driver, '09c-docked-with-tx');
      const content = await find(driver, '.tab-body:not([style*="display: none"]) .cm-content');
      await content.click();
      await ctrl(driver, 'a');
      await content.sendKeys('rollback');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
      await waitFor(driver, 'the rollback left the transaction open', async () =>
        (await driver.findElements(By.css('.editor-tab .tab-tx'))).length === 0);
    },
    async tabWindowRowLinkOpensInOwner() {
      psql("INSERT INTO e2e_shop.customers (id, name) VALUES (41, 'ann'); INSERT INTO e2e_shop.orders (customer_id, total) VALUES (41, 10)");
      const mainHandle = await driver.getWindowHandle();
      await click(driver, '.table-row[data-table="e2e_shop.orders"]');
      const tab = await find(driver, '.editor-tab[data-key="t:e2e_shop.orders"]');
      await driver.actions().contextClick(tab).perform();
      await click(driver, '.tab-menu [data-action="new-window"]');
      const tabHandle = await otherWindow([mainHandle]);
      await driver.switchTo().window(tabHandle);
      await rootKind(driver, 'tab');
      const link = await find(driver, '.data-grid td[data-column="customer_id"] .link-cell');
      await shot(driver, '09d-table-tab-window');
      await link.click();
      await driver.switchTo().window(mainHandle);
      await waitFor(driver, 'the linked row did not open in the main window', async () =>
        (await driver.findElements(By.css('.editor-tab[data-key="t:e2e_shop.customers"]'))).length > 0);
      await waitFor(driver, 'the main window does not show customer 41', async () => {
        const names = await driver.executeScript(
          "return [...document.querySelectorAll('.data-grid tr.grid-row td[data-column=\"name\"]')].map((cell) => cell.textContent.trim())");
        return names.length === 1 && names[0] === 'ann';
      });
      await shot(driver, '09e-row-link-in-owner');
      await driver.switchTo().window(tabHandle);
      await click(driver, '#tabwin-dock');
      await driver.switchTo().window(mainHandle);
      await waitFor(driver, 'the table tab did not dock', async () => (await driver.getAllWindowHandles()).length === 1);
      for (const key of ['t:e2e_shop.customers', 't:e2e_shop.orders']) {
        await click(driver, `.editor-tab[data-key="${key}"] .tab-close`);
        await waitFor(driver, `${key} stayed open`, async () =>
          (await driver.findElements(By.css(`.editor-tab[data-key="${key}"]`))).length === 0);
      }
      await click(driver, '.editor-tab[data-key^="q:"]');
    },
    async disconnectClosesTabWindows() {
      const mainHandle = await driver.getWindowHandle();
      const tab = await find(driver, '.editor-tab[data-key^="q:"]');
      await driver.actions().contextClick(tab).perform();
      await click(driver, '.tab-menu [data-action="new-window"]');
      await otherWindow([mainHandle]);
      await waitFor(driver, 'the tab did not leave', async () => (await tabTitles(driver)).length === 0);
      await driver.switchTo().window(mainHandle);
      await (await find(driver, '.titlebar')).findElement(By.xpath('.//button[normalize-space()="Disconnect"]')).click();
      await waitFor(driver, 'the tab window stayed after its connection closed', async () =>
        (await driver.getAllWindowHandles()).length === 1);
      await find(driver, '.launcher-actions');
      await shot(driver, '10-disconnected');
    },
  };
  await runSteps(driver, steps);
  driver = await context.restart();
  await runSteps(driver, afterRestart);
}
await runWindowTest(scenario);
