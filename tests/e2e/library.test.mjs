// End-to-end check of the query library in the real window: the old local-storage queries move in once, a query
// saved from a tab appears in the tree under its folder, renaming moves the file, a file changed by another program
// updates the tree and its tab (a clean tab silently, a dirty one asks and keeps the text), a query with a parameter
// and a chart beside it reopens with both, deleting asks for a second click, and a library folder removed while a
// query of it is open keeps the query's text until a save writes it again; queries saved from MariaDB and SQLite
// tabs name their connection, and "This connection" keeps the front connection's own; a tab moved into a window of
// its own still follows its file there and saves to it.
//
//   node tests/e2e/library.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/library
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key, until } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  openPostgresQueryTab,
  replaceSql,
  rootKind,
  runSteps,
  runInShownEditor,
  runWindowTest,
  saveAndOpenConnection,
  shot,
  shotAtMinimumSize,
  sqliteSql,
  waitForText,
} from './harness.mjs';

const kConnection = 'Library PG';

async function scenario(context) {
  let driver = context.driver;
  const root = join(context.work, 'home', 'Pelmar Queries');
  const editor = () => find(driver, '.query-editor .cm-content');
  const editorText = async () => (await (await editor()).getText()).trim();

  const treeRels = () => driver.executeScript(
    'return [...document.querySelectorAll("[data-testid=saved-tree] .query-row")].map((row) => row.dataset.rel)');
  async function waitForTree(test, what) {
    await driver.wait(async () => test(await treeRels()), kStepMs, `${what}: the tree never matched`);
    return treeRels();
  }
  async function waitForFile(rel, test, what) {
    const file = join(root, rel);
    await driver.wait(async () => existsSync(file) && test(readFileSync(file, 'utf8')), kStepMs, `${what}: ${rel}`);
  }
  async function hoverRow(rel) {
    // From elsewhere first: a move onto the point the pointer already holds sends no hover.
    const row = await find(driver, `.query-row[data-rel="${rel}"]`);
    await driver.actions().move({ origin: await find(driver, '[data-testid="saved-search"]') }).perform();
    await driver.actions().move({ origin: row }).perform();
    return row;
  }

  const steps = {
    async oldSavedQueriesMoveInOnce() {
      await waitForText(driver, '.toast-host', /Moved 2 saved queries into the query library/, 'the move');
      await waitForFile('old one.sql', (text) => text.includes("SELECT 'old' AS kept"), 'the moved query');
      await waitForFile('team/weekly.sql', (text) => text.includes('SELECT 7 AS week'), 'the moved query');
      const stored = await driver.executeScript(
        'return [localStorage.getItem("trelvane.savedQueries"), localStorage.getItem("trelvane.savedQueries.migrated")]');
      check(stored[0] === null && stored[1] === '1', `local storage after the move: ${JSON.stringify(stored)}`);
      await shot(driver, '00-moved-in');
      await click(driver, '.toast-host .toast button');
    },
    async openConnection() {
      await openPostgresQueryTab(driver, kConnection);
    },
    async saveIntoAFolder() {
      await replaceSql(driver, 'SELECT 1 AS daily');
      await driver.actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
      const name = await find(driver, '#prompt-field');
      await name.sendKeys('reports/daily', Key.ENTER);
      await waitForFile('reports/daily.sql', (text) => text.includes('SELECT 1 AS daily'), 'the saved query');
      check(readFileSync(join(root, 'reports/daily.sql'), 'utf8').includes(`-- connection: ${kConnection}`),
            'the new file names no connection');
      await click(driver, '[data-action="toggle-saved"]');
      await waitForTree((rels) => ['old one.sql', 'reports/daily.sql', 'team/weekly.sql'].every((rel) => rels.includes(rel)),
                        'saved');
      await find(driver, '.folder-row[data-folder="reports"]');
      await driver.wait(async () => driver.executeScript(
        'return [...document.querySelectorAll(".strip-row")].some((row) => row.textContent.includes("daily"))'),
                        kStepMs, 'the tab did not take the name');
      await shot(driver, '01-saved-into-folder');
    },
    async renameMovesTheFile() {
      await hoverRow('old one.sql');
      await click(driver, '.query-row[data-rel="old one.sql"] [data-action="rename"]');
      const input = await find(driver, '[data-testid="rename-input"]');
      await input.sendKeys('archive/old two', Key.ENTER);
      await waitForTree((rels) => rels.includes('archive/old two.sql') && !rels.includes('old one.sql'), 'renamed');
      check(existsSync(join(root, 'archive/old two.sql')) && !existsSync(join(root, 'old one.sql')),
            'the file did not move on disk');
      await shot(driver, '02-renamed');
    },
    async changeOnDiskFollowsACleanTab() {
      writeFileSync(join(root, 'reports/daily.sql'), `-- connection: ${kConnection}\nSELECT 2 AS daily_changed\n`);
      await driver.wait(async () => (await editorText()).includes('SELECT 2 AS daily_changed'), kStepMs,
                        'the clean tab did not follow the file');
      writeFileSync(join(root, 'outside.sql'), 'SELECT 3 AS from_outside\n');
      await waitForTree((rels) => rels.includes('outside.sql'), 'a file added by another program');
    },
    async changeOnDiskAsksADirtyTab() {
      const content = await editor();
      await content.click();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(' -- mine').perform();
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      writeFileSync(join(root, 'reports/daily.sql'), `-- connection: ${kConnection}\nSELECT 4 AS daily_again\n`);
      await waitForText(driver, '[data-testid="disk-changed"]', /changed on disk\. Reload from disk\?/, 'the notice');
      check((await editorText()).includes('-- mine'), 'the unsaved text was replaced');
      await shot(driver, '03-disk-changed');
      await driver.actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
      await waitForText(driver, '.modal-panel', /File changed on disk/, 'the conflict question');
      await shot(driver, '04-conflict');
      await click(driver, '.modal-foot .btn:not(.btn-danger)');
      await click(driver, '[data-action="reload-file"]');
      await driver.wait(async () => (await editorText()).includes('SELECT 4 AS daily_again'), kStepMs, 'no reload');
      check(!(await editorText()).includes('-- mine'), 'reload kept the old text');
    },
    async parametersAndChartReopen() {
      mkdirSync(join(root, 'charts'), { recursive: true });
      writeFileSync(join(root, 'charts/by_n.vl.json'), JSON.stringify({
        mark: 'bar', encoding: { x: { field: 'n', type: 'ordinal' }, y: { field: 'm', type: 'quantitative' } } }));
      writeFileSync(join(root, 'charts/by_n.sql'), '-- chart: by_n.vl.json\nSELECT :n::int AS n, 2 AS m\n');
      await waitForTree((rels) => rels.includes('charts/by_n.sql'), 'the charted query');
      await click(driver, '.query-row[data-rel="charts/by_n.sql"]');
      await (await find(driver, '[data-testid="param-bar"] [data-param="n"] .param-value')).sendKeys('3');
      const draw = await driver.wait(until.elementLocated(
        By.xpath('//button[normalize-space()="Run to draw the chart"]')), kStepMs, 'the chart waits for no run');
      await draw.click();
      await driver.wait(async () => (await driver.findElements(
        By.css('[data-testid="result-view-chart"][aria-pressed="true"]'))).length > 0, kStepMs, 'the chart view');
      await shot(driver, '05-chart-and-parameter');
    },
    async deleteAsksFirst() {
      await hoverRow('outside.sql');
      await click(driver, '.query-row[data-rel="outside.sql"] [data-action="delete"]');
      const button = await find(driver, '.query-row[data-rel="outside.sql"] [data-action="delete"]');
      check((await button.getAttribute('title')) === 'Click again to delete the file', 'the delete is not armed');
      check(existsSync(join(root, 'outside.sql')), 'one click deleted the file');
      await shot(driver, '06-delete-armed');
      await button.click();
      await waitForTree((rels) => !rels.includes('outside.sql'), 'deleted');
      check(!existsSync(join(root, 'outside.sql')), 'the file is still on disk');
    },
    async readableAtTheMinimumSize() {
      await shotAtMinimumSize(driver, '07-minimum-size');
    },
    async folderRemovedWhileOpenLosesNothing() {
      // The shown tab's editor and notice: the other open tab's file goes with the folder too.
      const shown = `.query-editor[data-tab-id="${await driver.executeScript(`return [...document
        .querySelectorAll('[data-testid="query-editor"]')].find((editor) => editor.offsetParent !== null)?.dataset.tabId`)}"]`;
      const shownText = async () => (await (await find(driver, `${shown} .cm-content`)).getText()).trim();
      const notice = () => driver.executeScript(
        `return document.querySelector('${shown} [data-testid="file-missing"]')?.textContent ?? ''`);
      const text = await shownText();
      rmSync(root, { recursive: true, force: true });
      await driver.wait(async () => /is no longer on disk/.test(await notice()), kStepMs, 'the lost file\'s notice');
      await waitForTree((rels) => rels.length === 0, 'the removed folder\'s queries');
      check((await shownText()) === text, 'the open query lost its text');
      await shot(driver, '08-folder-removed');
      await click(driver, `${shown} .cm-content`);
      await driver.actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
      await waitForFile('charts/by_n.sql', (written) => written.includes('SELECT :n::int AS n, 2 AS m'), 'saved again');
      await driver.wait(async () => (await notice()) === '', kStepMs, 'the notice stayed after the save');
      await waitForTree((rels) => rels.includes('charts/by_n.sql'), 'the query written again');
    },
    async mariadbAndSqliteQueriesKeepTheirConnection() {
      const liteFile = join(context.work, 'library.sqlite');
      sqliteSql(liteFile)('CREATE TABLE notes (id INTEGER PRIMARY KEY)');
      const engines = [
        { config: { color: 'gray', isProduction: false, ssh: null, id: 'lib-maria', name: 'Library Maria',
                    engine: 'mysql', host: process.env.PELMAR_MY_HOST, port: Number(process.env.PELMAR_MY_PORT),
                    username: process.env.PELMAR_MY_USER, database: null },
          password: process.env.PELMAR_MY_PASSWORD, rel: 'engines/maria.sql', sql: 'SELECT 8 AS maria_saved' },
        { config: { color: 'gray', isProduction: false, ssh: null, id: 'lib-lite', name: 'Library Notes',
                    engine: 'sqlite', database: liteFile },
          password: null, rel: 'engines/lite.sql', sql: 'SELECT count(*) AS lite_saved FROM notes' },
      ];
      for (const { config, password, rel, sql } of engines) {
        await saveAndOpenConnection(driver, { config, password });
        await find(driver, `.rail-item.active[data-conn="${config.id}"]`);
        await driver.actions().keyDown(Key.CONTROL).sendKeys('t').keyUp(Key.CONTROL).perform();
        await runInShownEditor(driver, sql, 'done');
        await driver.actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
        await (await find(driver, '#prompt-field')).sendKeys(rel.replace(/\.sql$/, ''), Key.ENTER);
        await waitForFile(rel, (text) => text.includes(`-- connection: ${config.name}`) && text.includes(sql),
                          `${config.name}'s saved query`);
      }
      // The SQLite connection is in front: "This connection" keeps its own query only.
      if ((await driver.findElements(By.css('[data-testid="saved-tree"]'))).length === 0) {
        await click(driver, '[data-action="toggle-saved"]');
      }
      await click(driver, '[data-testid="this-connection"]');
      await waitForTree((rels) => rels.length === 1 && rels[0] === 'engines/lite.sql', 'this connection only');
      await shot(driver, '09-this-connection');
    },
    async tabWindowFollowsItsFileAndSaves() {
      // The clean SQLite tab of engines/lite.sql moves into a window of its own, where the library serves it as here.
      // Last: after a tab window, the driver was seen typing the main window's shifted keys without Shift.
      const mainHandle = await driver.getWindowHandle();
      // The other connections' tab strips are in the page too, hidden.
      const shownTab = await driver.executeScript(`return [...document.querySelectorAll('.editor-tab.active')]
        .find((tab) => tab.offsetParent !== null) ?? null`);
      check(shownTab !== null, 'no tab is shown');
      await driver.actions().contextClick(shownTab).perform();
      await click(driver, '.tab-menu [data-action="new-window"]');
      let tabHandle;
      await driver.wait(async () => {
        tabHandle = (await driver.getAllWindowHandles()).find((handle) => handle !== mainHandle);
        return tabHandle !== undefined;
      }, kStepMs, 'the tab window did not appear');
      await driver.switchTo().window(tabHandle);
      await rootKind(driver, 'tab');
      await driver.wait(async () => (await editorText()).includes('lite_saved'), kStepMs,
                        'the tab did not arrive');
      const unsavedMarks = async () => (await driver.findElements(By.css('.tab-window-bar .tab-window-dirty'))).length;
      check((await unsavedMarks()) === 0, 'a clean file tab is marked not saved');
      writeFileSync(join(root, 'engines/lite.sql'), '-- connection: Library Notes\nSELECT 5 AS lite_elsewhere\n');
      await driver.wait(async () => (await editorText()).includes('SELECT 5 AS lite_elsewhere'), kStepMs,
                        'the tab window\'s tab did not follow its file');
      await shot(driver, '10-tab-window-follows-file');
      await (await editor()).click();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(' -- window').perform();
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      const mark = await find(driver, '.tab-window-bar .tab-window-dirty');
      check((await mark.getAttribute('title')) === 'Not saved', 'the unsaved mark has no hint');
      await driver.actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
      await waitForFile('engines/lite.sql', (text) => /SELECT 5 AS lite_elsewhere\s+-- window/.test(text),
                        'saved from the tab window');
      await waitForText(driver, '.toast-host', /Saved “lite”/, 'the save toast');
      await driver.wait(async () => (await unsavedMarks()) === 0, kStepMs, 'the mark stayed after the save');
      await shot(driver, '11-saved-from-tab-window');
      await click(driver, '#tabwin-dock');
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 1, kStepMs, 'the window stayed');
      await driver.wait(async () => (await driver.executeScript(`return [...document.querySelectorAll(
        '.query-editor .cm-content')].find((content) => content.offsetParent !== null)?.textContent ?? ''`))
        .includes('-- window'), kStepMs, 'the tab did not dock');
    },
  };
  // The saved queries of an older version: in local storage, never moved (this start already set the flag).
  await rootKind(driver, 'main');
  await driver.wait(async () => (await driver.executeScript(
    'return localStorage.getItem("trelvane.savedQueries.migrated")')) === '1', kStepMs, 'the first start set no flag');
  await driver.executeScript(
    'localStorage.removeItem("trelvane.savedQueries.migrated");' +
      'localStorage.setItem("trelvane.savedQueries", JSON.stringify([' +
      '{ name: "old one", sql: "SELECT \'old\' AS kept" }, { name: "team/weekly", sql: "SELECT 7 AS week" }]))');
  driver = await context.restart();
  await rootKind(driver, 'main');
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
