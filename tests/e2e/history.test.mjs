// End-to-end check of the query history in the real window: runs in a query tab show up with their outcome,
// a statement that carried a password shows the scrubbed text the back end stored, search and the status
// filter narrow the list, an entry goes back into a tab, clearing asks for a second click, and MariaDB and SQLite
// connections each list their own runs.
//
//   node tests/e2e/history.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/history
import { join } from 'node:path';

import { By, Key } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  openPostgresQueryTab,
  replaceSql,
  runKeyUntil,
  runSteps,
  runWindowTest,
  mariadbSql,
  runInShownEditor,
  saveAndOpenConnection,
  shot,
  sameJson,
  sqliteSql,
  waitForText,
} from './harness.mjs';

const kConnection = 'History PG';
const kSecret = 'hunter2-e2e-history';

async function scenario({ driver, work }) {
  const editor = () => find(driver, '.query-editor .cm-content');

  async function run(sql, status) {
    await replaceSql(driver, sql);
    await runKeyUntil(driver, status, sql);
  }

  const shownSql = () => driver.executeScript(
    'return [...document.querySelectorAll("[data-testid=history-panel] .entry-sql")].map((sql) => sql.textContent)');

  async function waitForEntries(count, what) {
    await driver.wait(async () => (await shownSql()).length === count, kStepMs,
                      `${what}: the history did not show ${count} entries`);
    return shownSql();
  }

  // Types into the search box as a user does (WebDriver's clear fails on a search field that holds text).
  async function search(text) {
    const box = await find(driver, '[data-testid="history-search"]');
    await box.click();
    await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).sendKeys(Key.BACK_SPACE).perform();
    if (text) await box.sendKeys(text);
  }

  const steps = {
    async openConnection() {
      await openPostgresQueryTab(driver, kConnection);
    },
    async runsAreRecorded() {
      await run('SELECT 41 + 1 AS answer', 'done');
      await run(`ALTER ROLE e2e_history_nobody PASSWORD '${kSecret}'`, 'error');
      await click(driver, '[data-action="toggle-history"]');
      const sql = await waitForEntries(2, 'two runs');
      check(sql[0].startsWith('ALTER ROLE e2e_history_nobody PASSWORD'), `newest first: ${JSON.stringify(sql)}`);
      const panel = await driver.executeScript(
        'return document.querySelector("[data-testid=history-panel] .history-list").textContent.replace(/\\s+/g, " ")');
      check(!panel.includes(kSecret), 'the password shows in the history');
      check(sql[0].includes("'***'"), `not scrubbed as stored: ${sql[0]}`);
      check(/error · .*e2e_history_nobody/.test(panel), `the failure shows no error: ${panel}`);
      check(/\d+ ms · 1 rows/.test(panel), `the success shows no duration and rows: ${panel}`);
      check(/just now/.test(panel), `no relative time: ${panel}`);
      await shot(driver, '01-history');
    },
    async searchAndFilterNarrow() {
      await search('answer');
      check((await waitForEntries(1, 'search'))[0] === 'SELECT 41 + 1 AS answer', 'search kept the wrong entry');
      check((await driver.findElements(By.css('[data-action="clear-history"]'))).length === 0,
            'clearing is offered while searching');
      await search('no such statement here');
      await waitForText(driver, '.history-empty', /Nothing in the history matches\./, 'no match');
      await search('');
      await waitForEntries(2, 'search cleared');
      await click(driver, '[data-filter="error"]');
      check((await waitForEntries(1, 'failed only'))[0].startsWith('ALTER ROLE'), 'the filter kept a success');
      await shot(driver, '02-failed-only');
      await click(driver, '[data-filter="all"]');
      await waitForEntries(2, 'all again');
    },
    async entryGoesBackIntoTheTab() {
      await replaceSql(driver, 'SELECT 1');
      const entries = await driver.findElements(By.css('[data-testid="history-panel"] .history-entry'));
      await entries[1].click();
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="history-panel"]'))).length === 0,
                        kStepMs, 'the panel stayed open');
      await driver.wait(async () => (await (await editor()).getText()) === 'SELECT 41 + 1 AS answer', kStepMs,
                        'the entry did not go into the tab');
      await shot(driver, '03-picked-into-tab');
    },
    async clearingAsksFirst() {
      await (await editor()).click();
      await driver.actions().keyDown(Key.CONTROL).sendKeys('y').keyUp(Key.CONTROL).perform();
      await waitForEntries(2, 'reopened with the key');
      await click(driver, '[data-action="clear-history"]');
      await waitForText(driver, '[data-action="clear-history"]', /Click again to delete this connection's history/,
                        'armed');
      await shot(driver, '04-clear-armed');
      await click(driver, '[data-action="clear-history"]');
      await waitForText(driver, '.history-empty', /No history yet\./, 'cleared');
      await run('SELECT 2 AS after_clear', 'done');
      await click(driver, '[data-action="toggle-history"]');
      await click(driver, '[data-action="toggle-history"]');
      check((await waitForEntries(1, 'after clearing'))[0] === 'SELECT 2 AS after_clear', 'old entries came back');
      await shot(driver, '05-after-clear');
    },
    async readableAtTheMinimumSize() {
      await driver.manage().window().setRect({ width: 980, height: 620 });
      // Beside the open history panel the editor's toolbar wraps rather than cutting its last buttons off.
      const clipped = await driver.executeScript(`
        const editor = document.querySelector('[data-testid="query-editor"]').getBoundingClientRect();
        return ['run', 'run-all', 'explain', 'format', 'save', 'save-as'].filter((action) => {
          const button = document.querySelector('.query-toolbar [data-action="' + action + '"]').getBoundingClientRect();
          return button.width === 0 || button.left < editor.left || button.right > editor.right;
        });`);
      await shot(driver, '06-minimum-size');
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      sameJson(clipped, [], 'toolbar buttons cut off at the minimum size');
    },
    async otherEnginesAreRecordedPerConnection() {
      const liteFile = join(work, 'history.sqlite');
      sqliteSql(liteFile)('CREATE TABLE notes (id INTEGER PRIMARY KEY)');
      mariadbSql('CREATE DATABASE IF NOT EXISTS e2e_history');
      const engines = [
        { config: { color: 'gray', isProduction: false, ssh: null, id: 'hist-maria', name: 'History Maria',
                    engine: 'mysql', host: process.env.PELMAR_MY_HOST, port: Number(process.env.PELMAR_MY_PORT),
                    username: process.env.PELMAR_MY_USER, database: 'e2e_history' },
          password: process.env.PELMAR_MY_PASSWORD, statement: 'SELECT 6 * 7 AS maria_answer',
          failing: 'SELECT * FROM no_such_table_here' },
        { config: { color: 'gray', isProduction: false, ssh: null, id: 'hist-lite', name: 'History Notes',
                    engine: 'sqlite', database: liteFile },
          password: null, statement: 'SELECT count(*) AS lite_notes FROM notes', failing: 'SELECT * FROM missing_notes' },
      ];
      for (const { config, password, statement, failing } of engines) {
        await saveAndOpenConnection(driver, { config, password });
        await find(driver, `.rail-item.active[data-conn="${config.id}"]`);
        await driver.actions().keyDown(Key.CONTROL).sendKeys('t').keyUp(Key.CONTROL).perform();
        await runInShownEditor(driver, statement, 'done');
        await runInShownEditor(driver, failing, 'error');
        if ((await driver.findElements(By.css('[data-testid="history-panel"]'))).length === 0) {
          await click(driver, '[data-action="toggle-history"]');
        }
        // Each connection lists only its own runs, newest first.
        await driver.wait(async () => JSON.stringify(await shownSql()) === JSON.stringify([failing, statement]),
                          kStepMs, `${config.name}: the history does not list its own two runs`);
        await shot(driver, `07-history-${config.engine}`);
        await click(driver, '[data-action="toggle-history"]');
      }
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
