// End-to-end check of editing a query result in the real window, on PostgreSQL and on SQLite: a plain SELECT of
// one table is editable, a commit writes the change and runs the statement again; a join, a view and a result
// without the key say why they stay read-only.
//
//   node tests/e2e/resultedit.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/resultedit
import { join } from 'node:path';

import { By, Key, until } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  rootKind,
  runSteps,
  runWindowTest,
  sameJson,
  shot,
  sleep,
  textOf,
  pgSql,
  sqliteSql,
  saveAndOpenConnection,
  replaceEditorText,
  scenarioDatabase,
} from './harness.mjs';

const kEditor = 'e2e_result_editor';

const kFixture = `DROP VIEW IF EXISTS re_people_view; DROP TABLE IF EXISTS re_pets; DROP TABLE IF EXISTS re_people;
  CREATE TABLE re_people (id integer PRIMARY KEY, name text NOT NULL, city text);
  CREATE TABLE re_pets (id integer PRIMARY KEY, owner integer, name text);
  INSERT INTO re_people VALUES (1, 'ann', 'Oslo'), (2, 'bob', 'Rome'), (3, 'cy', 'Lima');
  INSERT INTO re_pets VALUES (1, 1, 'rex'), (2, 2, 'tom');
  CREATE VIEW re_people_view AS SELECT * FROM re_people;`;

function steps(driver, { prefix, sql, saveConfig }) {
  // Another connection's tabs may stay in the page, hidden: only the shown editor counts.
  const editor = async () => {
    let shown = null;
    await driver.wait(async () => {
      for (const element of await driver.findElements(By.css('.query-editor .cm-content'))) {
        if (await element.isDisplayed()) shown = element;
      }
      return shown !== null;
    }, kStepMs, 'no query editor is shown');
    return shown;
  };

  async function runSql(text) {
    await replaceEditorText(driver, await editor(), text);
    await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
    await driver.wait(until.elementLocated(By.css('[data-testid="run-status"][data-status="done"]')), kStepMs,
                      `${text} did not finish`);
  }

  async function pendingCommit() {
    for (const button of await driver.findElements(By.css('.pending-bar button'))) {
      if ((await button.getText()).trim() === 'Commit') return button.click();
    }
    throw new Error('no Commit button');
  }

  async function cellTexts(column) {
    return driver.executeScript(
      `return [...document.querySelectorAll('[data-testid="run-rows"] tr.grid-row td[data-column="${column}"]')]
         .map((cell) => cell.textContent.trim())`);
  }

  async function readOnlyReason(sqlText, reason) {
    await runSql(sqlText);
    let shown = null;
    await driver.wait(async () => {
      shown = await driver.executeScript(
        'return document.querySelector(\'[data-testid="result-read-only"]\')?.textContent.trim() ?? null');
      return shown === reason;
    }, kStepMs, `${sqlText}: the reason shown is ${shown}, not ${reason}`);
    check((await driver.findElements(By.css('[data-testid="result-editable"]'))).length === 0,
          `${sqlText} shows the editable pill`);
    const cell = await find(driver, '[data-testid="run-rows"] tr[data-row="0"] td[data-column="name"]');
    await driver.actions().doubleClick(cell).perform();
    await sleep(200);
    check((await driver.findElements(By.css('.inline-editor'))).length === 0, `${sqlText} opened a cell editor`);
  }

  return {
    [`${prefix}-open`]: async () => {
      await saveAndOpenConnection(driver, saveConfig);
      await find(driver, `.table-row[data-table$="re_people"]`);
      await driver.actions().keyDown(Key.CONTROL).sendKeys('t').keyUp(Key.CONTROL).perform();
      await editor();
    },
    [`${prefix}-editable`]: async () => {
      await runSql('SELECT id, name, city FROM re_people ORDER BY id');
      sameJson(await textOf(driver, '[data-testid="result-editable"]'), 'editable', 'the pill');
      sameJson(await cellTexts('name'), ['ann', 'bob', 'cy'], 'the rows');
      await shot(driver, `${prefix}-01-editable`);
    },
    [`${prefix}-commit-then-rerun`]: async () => {
      const cell = await find(driver, '[data-testid="run-rows"] tr[data-row="1"] td[data-column="name"]');
      await driver.actions().doubleClick(cell).perform();
      const input = await find(driver, '.inline-editor input');
      await input.sendKeys('bea', Key.ENTER);
      await find(driver, '[data-testid="run-rows"] tr[data-row="1"] td.dirty[data-column="name"]');
      sameJson(await textOf(driver, '.pending-bar .pending-count'), '1 pending change', 'pending count');
      await shot(driver, `${prefix}-02-staged`);
      sameJson(sql('SELECT name FROM re_people WHERE id = 2'), 'bob', 'nothing written before the commit');
      const buttons = await driver.findElements(By.css('.pending-bar button'));
      let commit = null;
      for (const button of buttons) if ((await button.getText()).trim() === 'Commit') commit = button;
      check(commit !== null, 'no Commit button');
      await commit.click();
      // The sqlite3 shell may meet the file locked while the commit writes: it reads again.
      await driver.wait(async () => {
        try {
          return sql('SELECT name FROM re_people WHERE id = 2') === 'bea';
        } catch {
          return false;
        }
      }, kStepMs, 'the edit never reached the database');
      // The statement runs again: the new result shows the stored value, unstaged, and is editable again.
      await driver.wait(async () => {
        try {
          const names = await cellTexts('name');
          const dirty = await driver.findElements(By.css('[data-testid="run-rows"] td.dirty'));
          return names[1] === 'bea' && dirty.length === 0;
        } catch {
          return false;
        }
      }, kStepMs, 'the result was not run again');
      await find(driver, '[data-testid="result-editable"]');
      check((await driver.findElements(By.css('.pending-bar'))).length === 0, 'the pending bar stayed');
      await shot(driver, `${prefix}-03-committed-and-rerun`);
    },
    ...(prefix !== 'pg' ? {} : {
      [`${prefix}-connection-lost-keeps-edits`]: async () => {
        const cell = await find(driver, '[data-testid="run-rows"] tr[data-row="0"] td[data-column="name"]');
        await driver.actions().doubleClick(cell).perform();
        await (await find(driver, '.inline-editor input')).sendKeys('lost', Key.ENTER);
        await find(driver, '[data-testid="run-rows"] tr[data-row="0"] td.dirty[data-column="name"]');
        // Every session of the program ends and no new one gets in, as while the server is away.
        sql(`ALTER ROLE ${kEditor} NOLOGIN;
             SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '${kEditor}'`);
        await pendingCommit();
        let notice = '';
        await driver.wait(async () => {
          const found = await driver.findElements(By.css('.commit-notice'));
          notice = found.length > 0 ? await found[0].getText() : '';
          return notice !== '';
        }, kStepMs, 'no notice after the lost connection');
        check(/ — nothing was applied; your pending changes are kept\.$/.test(notice), `the notice: ${notice}`);
        sameJson(sql('SELECT name FROM re_people WHERE id = 1'), 'ann', 'nothing reached the database');
        sameJson(await textOf(driver, '.pending-bar .pending-count'), '1 pending change', 'the edit is kept');
        await find(driver, '[data-testid="run-rows"] tr[data-row="0"] td.dirty[data-column="name"]');
        await shot(driver, `${prefix}-03b-connection-lost`);
        // Back again: the kept edit commits.
        sql(`ALTER ROLE ${kEditor} LOGIN`);
        await pendingCommit();
        await driver.wait(async () => sql('SELECT name FROM re_people WHERE id = 1') === 'lost', kStepMs,
                          'the kept edit never reached the database');
        await shot(driver, `${prefix}-03c-committed-after-reconnect`);
      },
    }),
    [`${prefix}-join-refused`]: async () => {
      await readOnlyReason('SELECT p.id, q.name FROM re_people p JOIN re_pets q ON q.owner = p.id',
                           'read-only: not a simple single-table SELECT');
      await shot(driver, `${prefix}-04-join-read-only`);
    },
    [`${prefix}-view-and-key`]: async () => {
      await readOnlyReason('SELECT * FROM re_people_view', 'read-only: re_people_view has no primary key');
      await shot(driver, `${prefix}-05-view-read-only`);
      await readOnlyReason('SELECT name FROM re_people', 'read-only: include id in the SELECT to edit');
      await readOnlyReason('SELECT id, upper(name) AS name FROM re_people',
                           'read-only: not a simple single-table SELECT');
      await shot(driver, `${prefix}-06-computed-read-only`);
    },
  };
}

async function scenario({ driver, work }) {
  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               user: process.env.PELMAR_PG_USER, password: process.env.PELMAR_PG_PASSWORD };
  pgSql(kFixture);
  // The PG connection logs in as a role of its own, so that the test can shut it out as a lost server would.
  pgSql(`DROP ROLE IF EXISTS ${kEditor}; CREATE ROLE ${kEditor} LOGIN PASSWORD 'editor-pw';
         GRANT ALL ON re_people, re_pets, re_people_view TO ${kEditor}`);
  const sqliteFile = join(work, 'resultedit.sqlite');
  const sqlite = sqliteSql(sqliteFile);
  sqlite(kFixture.replace('DROP VIEW IF EXISTS re_people_view; DROP TABLE IF EXISTS re_pets; DROP TABLE IF EXISTS re_people;', ''));

  const base = { color: 'gray', isProduction: false, ssh: null };
  try {
    await runSteps(driver, {
    async mainWindow() {
      await rootKind(driver, 'main');
    },
    ...steps(driver, {
      prefix: 'pg', sql: pgSql,
      saveConfig: {
        config: { ...base, id: 'edit-pg', name: 'Edit PG', engine: 'postgres', host: pg.host, port: pg.port,
                  username: kEditor, database: scenarioDatabase() },
        password: 'editor-pw', sshSecret: null,
      },
    }),
    ...steps(driver, {
      prefix: 'sqlite', sql: sqlite,
      saveConfig: {
        config: { ...base, id: 'edit-sqlite', name: 'Edit SQLite', engine: 'sqlite', database: sqliteFile },
        password: null, sshSecret: null,
      },
    }),
  });
  } finally {
    pgSql(`DROP VIEW IF EXISTS re_people_view; DROP TABLE IF EXISTS re_pets, re_people; DROP ROLE IF EXISTS ${kEditor}`);
  }
}

await runWindowTest(scenario);
