// End-to-end check of the table data grid in the real window, on a PostgreSQL table and on a SQLite file:
// paging, sorting, filters, staged edits, the SQL preview, a commit, a commit refused because a row changed
// underneath, and the Columns menu and the select editors of a boolean and an enum.
//
//   node tests/e2e/grid.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/grid
import { join } from 'node:path';

import { By, Key, until } from 'selenium-webdriver';

import {
  check,
  checkThemedControls,
  sameJson,
  rootKind,
  shot,
  find,
  click,
  typeInto,
  textOf,
  waitForText,
  kStepMs,
  runSteps,
  runWindowTest,
  pgSql,
  sqliteSql,
  saveAndOpenConnection,
  scenarioDatabase,
} from './harness.mjs';

const kRows = 650;

// Person n: amount n × 1.5, a big integer beyond 2^53, and no note for every seventh.
const kFixture = {
  postgres: `DROP TABLE IF EXISTS people;
    CREATE TABLE people (id serial PRIMARY KEY, name text NOT NULL, amount numeric(20,4), big bigint, note text);
    INSERT INTO people (name, amount, big, note)
      SELECT 'person ' || n, n * 1.5, 9007199254740993 + n, CASE WHEN n % 7 = 0 THEN NULL ELSE 'note ' || n END
      FROM generate_series(1, ${kRows}) AS n;
    ANALYZE people;`,
  sqlite: `CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, amount NUMERIC, big BIGINT, note TEXT);
    WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < ${kRows})
    INSERT INTO people (name, amount, big, note)
      SELECT 'person ' || v, v * 1.5, 9007199254740993 + v, CASE WHEN v % 7 = 0 THEN NULL ELSE 'note ' || v END FROM n;`,
};

async function gridTexts(driver, column) {
  return driver.executeScript(
    `return [...document.querySelectorAll('.data-grid tr.grid-row td[data-column="${column}"]')].map((cell) => cell.textContent.trim())`);
}

async function rowCount(driver) {
  return driver.executeScript("return document.querySelectorAll('.data-grid tr.grid-row').length");
}

async function waitForRows(driver, predicate, what) {
  let last;
  await driver.wait(async () => {
    // The grid re-renders while it loads: a read that meets a replaced node is simply repeated.
    try {
      const read = await driver.executeScript(
        `if (document.querySelector('.data-grid .loading')) return null;
         return JSON.stringify([...document.querySelectorAll('.data-grid tr.grid-row')].map((row) =>
           Object.fromEntries([...row.querySelectorAll('td[data-column]')].map((cell) =>
             [cell.dataset.column, cell.textContent.trim()]))))`);
      if (read === null) return false;
      last = JSON.parse(read);
      return predicate(last);
    } catch {
      return false;
    }
  }, kStepMs, `${what}: rows never matched`).catch((error) => {
    throw new Error(`${error.message}; last rows: ${JSON.stringify(last?.slice(0, 5))} (${last?.length})`);
  });
  return last;
}

async function setChip(driver, column, op, texts) {
  const chip = await find(driver, `.filter-chip[data-column="${column}"]`);
  const select = await chip.findElement(By.css('select'));
  await driver.executeScript(
    'arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event("change", { bubbles: true }));', select, op);
  if (texts.length === 0) return;
  const inputs = await chip.findElements(By.css('input'));
  for (const [index, text] of texts.entries()) {
    await inputs[index].clear();
    await inputs[index].sendKeys(text);
  }
  await inputs[0].sendKeys(Key.ENTER);
}

async function pendingButton(driver, label) {
  const buttons = await driver.findElements(By.css('.pending-bar button'));
  for (const button of buttons) if ((await button.getText()).trim().startsWith(label)) return button;
  throw new Error(`no ${label} button in the pending bar`);
}

async function editCell(driver, row, column, text) {
  const cell = await find(driver, `.data-grid tr[data-row="${row}"] td[data-column="${column}"]`);
  await driver.actions().doubleClick(cell).perform();
  const input = await find(driver, '.inline-editor input');
  // The editor opens with its text selected: typing replaces it.
  await input.sendKeys(text, Key.ENTER);
  await driver.wait(until.elementLocated(By.css(`.data-grid tr[data-row="${row}"] td.dirty[data-column="${column}"]`)),
                    kStepMs, `the edit of ${column} in row ${row} was not staged`);
}

function tableSteps(driver, { prefix, sql, saveConfig }) {
  return {
    [`${prefix}-connect`]: async () => {
      await saveAndOpenConnection(driver, saveConfig);
      // Exactly this scenario's table: others in the shared database end in "people" too (jp_people).
      await click(driver, '.table-row[data-table="people"], .table-row[data-table$=".people"]');
      const rows = await waitForRows(driver, (shown) => shown.length > 0, 'first page');
      sameJson(rows[0].name, 'person 1', 'first row');
      const range = await textOf(driver, '.data-grid .range');
      check(/^rows 1-300( of ~650)?$/.test(range), `range of the first page: ${range}`);
      await shot(driver, `${prefix}-01-first-page`);
    },
    [`${prefix}-page`]: async () => {
      await click(driver, '.data-grid .page-next');
      await waitForText(driver, '.data-grid .range', /^rows 301-600/, 'second page');
      await waitForRows(driver, (shown) => shown[0]?.name === 'person 301', 'second page rows');
      sameJson(await textOf(driver, '.data-grid tr.grid-row .rownum-text'), '301', 'row number on the second page');
      await click(driver, '.data-grid .page-next');
      await waitForText(driver, '.data-grid .range', /^rows 601-650/, 'last page');
      check(!(await (await find(driver, '.data-grid .page-next')).isEnabled()), 'next page enabled on the last page');
      await shot(driver, `${prefix}-02-last-page`);
      await click(driver, '.data-grid .page-prev');
      await waitForText(driver, '.data-grid .range', /^rows 301-600/, 'back to the second page');
    },
    [`${prefix}-sort`]: async () => {
      await click(driver, '.data-grid th[data-column="amount"]');
      await waitForRows(driver, (shown) => shown[0]?.name === 'person 1', 'ascending resets to the first page');
      await click(driver, '.data-grid th[data-column="amount"]');
      const rows = await waitForRows(driver, (shown) => shown[0]?.name === `person ${kRows}`, 'descending');
      sameJson(rows[0].big, '9007199254741643', 'a big integer keeps every digit');
      await shot(driver, `${prefix}-03-sorted`);
    },
    [`${prefix}-filter`]: async () => {
      await click(driver, '.data-grid .grid-filters-toggle');
      await setChip(driver, 'name', 'contains', ['person 12']);
      let rows = await waitForRows(driver, (shown) => shown.length === 11, 'contains');
      check(rows.every((row) => row.name.startsWith('person 12')), 'contains kept another row');
      await setChip(driver, 'amount', 'between', ['15', '180']);
      rows = await waitForRows(driver, (shown) => shown.length === 2, 'between with contains');
      sameJson(rows.map((row) => row.name).sort(), ['person 12', 'person 120'], 'between and contains');
      await shot(driver, `${prefix}-04-filtered`);
      await click(driver, '.data-grid .grid-clear-filters');
      await waitForText(driver, '.data-grid .range', /^rows 1-300/, 'cleared filters');
      await setChip(driver, 'note', 'isNull', []);
      await waitForText(driver, '.data-grid .range', new RegExp(`^rows 1-${Math.floor(kRows / 7)}( |$)`), 'is null');
      rows = await waitForRows(driver, (shown) => shown.length > 0, 'is null rows');
      check(rows.every((row) => row.note === 'NULL'), 'is null kept a note');
      await setChip(driver, 'note', 'notNull', []);
      await waitForText(driver, '.data-grid .range', /^rows 1-300/, 'not null');
      await setChip(driver, 'id', 'in', ['5, 6, 700']);
      await waitForRows(driver, (shown) => shown.length === 2, 'in a list');
      await typeInto(driver, '.data-grid .where-input', 'id < 6');
      await (await find(driver, '.data-grid .where-input')).sendKeys(Key.ENTER);
      rows = await waitForRows(driver, (shown) => shown.length === 1, 'WHERE with the filters');
      sameJson(rows[0].name, 'person 5', 'the WHERE condition and the list');
      await shot(driver, `${prefix}-05-where`);
      await click(driver, '.data-grid .grid-clear-filters');
      await waitForText(driver, '.data-grid .range', /^rows 1-300/, 'cleared again');
      await click(driver, '.data-grid th[data-column="amount"]');
      await waitForRows(driver, (shown) => shown[0]?.name === 'person 1', 'query order');
    },
    [`${prefix}-edit`]: async () => {
      await editCell(driver, 0, 'name', 'edited name');
      await click(driver, '.data-grid .grid-add-row');
      await typeInto(driver, '.data-grid .draft-row input[data-column="name"]', 'new person');
      await typeInto(driver, '.data-grid .draft-row input[data-column="amount"]', '1234.5678');
      // The deletion toggle shows on the current row (and under the pointer).
      await click(driver, '.data-grid tr[data-row="2"] td[data-column="name"]');
      await click(driver, '.data-grid tr[data-row="2"] .delete-toggle');
      await find(driver, '.data-grid tr.deleted[data-row="2"]');
      sameJson(await textOf(driver, '.pending-bar .pending-count'), '3 pending changes', 'pending count');
      await shot(driver, `${prefix}-06-staged`);
      await (await pendingButton(driver, 'Preview SQL')).click();
      const preview = await textOf(driver, '.sql-preview');
      for (const word of ['UPDATE', 'DELETE', 'INSERT', "'edited name'", "'new person'"]) {
        check(preview.includes(word), `the preview lacks ${word}: ${preview}`);
      }
      await shot(driver, `${prefix}-07-preview`);
      await click(driver, '.modal-foot .btn');
      await driver.wait(async () => (await driver.findElements(By.css('.sql-preview'))).length === 0, kStepMs,
                        'the preview did not close');
      await (await pendingButton(driver, 'Commit')).click();
      await waitForText(driver, '.toast-success', /Committed 3 change\(s\)/, 'commit toast');
      sameJson(sql('SELECT name FROM people WHERE id = 1'), 'edited name', 'the edit in the database');
      sameJson(sql('SELECT count(*) FROM people WHERE id = 3'), '0', 'the deleted row');
      sameJson(sql("SELECT amount FROM people WHERE name = 'new person'").replace(/0+$/, ''), '1234.5678',
               'the inserted row');
      await driver.wait(async () => (await driver.findElements(By.css('.pending-bar'))).length === 0, kStepMs,
                        'the pending bar stayed');
      await shot(driver, `${prefix}-08-committed`);
    },
    [`${prefix}-conflict`]: async () => {
      await waitForRows(driver, (shown) => shown[0]?.name === 'edited name', 'reloaded after the commit');
      await editCell(driver, 0, 'name', 'mine');
      await editCell(driver, 1, 'name', 'also mine');
      sql("UPDATE people SET name = 'theirs' WHERE id = 1");
      // The commit toast may still be up: it must sit clear of the pending bar.
      const covered = await driver.executeScript(`
        const bar = document.querySelector('.pending-bar').getBoundingClientRect();
        return [...document.querySelectorAll('.toast')].some((toast) => {
          const box = toast.getBoundingClientRect();
          return box.left < bar.right && box.right > bar.left && box.top < bar.bottom && box.bottom > bar.top;
        });`);
      check(covered === false, 'a toast lies over the pending bar');
      await shot(driver, `${prefix}-08b-pending-after-commit`);
      await (await pendingButton(driver, 'Commit')).click();
      const notice = await waitForText(driver, '.commit-notice', /nothing was applied/, 'conflict notice');
      check(/^row changed externally \(.*\) — nothing was applied; your pending changes are kept\.$/.test(notice),
            `conflict notice: ${notice}`);
      sameJson(sql('SELECT name FROM people WHERE id = 1'), 'theirs', 'the other change stays');
      sameJson(sql('SELECT name FROM people WHERE id = 2'), 'person 2', 'no part of the changeset was applied');
      sameJson(await textOf(driver, '.pending-bar .pending-count'), '2 pending changes', 'changes kept');
      await shot(driver, `${prefix}-09-conflict`);
      await (await pendingButton(driver, 'Discard')).click();
      await driver.wait(async () => (await driver.findElements(By.css('.commit-notice'))).length === 0, kStepMs,
                        'the notice stayed after Discard');
    },
  };
}

// After the other steps, so that their table list and screenshots stay as they were: a table of a boolean and an
// enum, whose editors are selects in the cell and in the row panel, and whose columns the Columns menu hides.
const kGearTable = `DROP TABLE IF EXISTS grid_gear; DROP TYPE IF EXISTS grid_gear_size;
  CREATE TYPE grid_gear_size AS ENUM ('s', 'm', 'l');
  CREATE TABLE grid_gear (id serial PRIMARY KEY, active boolean, size grid_gear_size);
  INSERT INTO grid_gear (active, size) VALUES (true, 'm'), (false, NULL);`;

async function columnShown(driver, column, shown) {
  const heads = () => driver.findElements(By.css(`.data-grid th[data-column="${column}"]`));
  await driver.wait(async () => (await heads()).length === (shown ? 1 : 0), kStepMs,
                    `the ${column} column was not ${shown ? 'shown' : 'hidden'}`);
}

function gearSteps(driver, saveConfig) {
  const columnBox = (column) => driver.findElement(By.xpath(
    `//*[contains(@class,"columns-item")][.//span[normalize-space()="${column}"]]`));
  return {
    async 'pg-gear-columns'() {
      pgSql(kGearTable);
      await saveAndOpenConnection(driver, saveConfig);
      await click(driver, '.table-row[data-table="grid_gear"], .table-row[data-table$=".grid_gear"]');
      await waitForRows(driver, (shown) => shown.length === 2, 'the gear rows');
      await click(driver, '.data-grid .columns-anchor button');
      await (await columnBox('size')).click();
      await columnShown(driver, 'size', false);
      const box = await (await columnBox('size')).findElement(By.css('input'));
      check(!(await box.isSelected()), 'the hidden column is ticked');
      await shot(driver, 'pg-10-columns-menu');
      await checkThemedControls(driver, 'the Columns menu');
      await (await columnBox('size')).click();
      await columnShown(driver, 'size', true);
      const away = await find(driver, '.data-grid tr[data-row="1"] td[data-column="active"]');
      await driver.actions().move({ origin: away }).perform();
      await driver.wait(async () => (await driver.findElements(By.css('.columns-popover'))).length === 0, kStepMs,
                        'the Columns menu stayed open');
    },
    async 'pg-gear-filter-operator'() {
      await click(driver, '.data-grid .grid-filters-toggle');
      const select = await find(driver, '.filter-chip[data-column="size"] select');
      await driver.executeScript('arguments[0].focus()', select);
      await shot(driver, 'pg-10b-filter-operator-focused');
      await click(driver, '.data-grid .grid-filters-toggle');
    },
    async 'pg-gear-cell-select'() {
      const cell = await find(driver, '.data-grid tr[data-row="0"] td[data-column="active"]');
      await driver.actions().doubleClick(cell).perform();
      const select = await find(driver, '.inline-editor select');
      check(await driver.executeScript('return document.activeElement === arguments[0]', select),
            'the cell select opened without the focus');
      await shot(driver, 'pg-11-cell-select');
      await checkThemedControls(driver, 'the cell select');
      await select.sendKeys(Key.ESCAPE);
      await driver.wait(async () => (await driver.findElements(By.css('.inline-editor'))).length === 0, kStepMs,
                        'Escape left the cell select open');
      check((await driver.findElements(By.css('.pending-bar'))).length === 0, 'Escape staged a change');
    },
    async 'pg-gear-row-panel'() {
      await click(driver, '.data-grid tr[data-row="1"] td[data-column="id"]');
      const select = await find(driver, '.inspector-field[data-column="size"] select');
      await driver.executeScript(
        'arguments[0].value = "l"; arguments[0].dispatchEvent(new Event("change", { bubbles: true }));', select);
      await find(driver, '.data-grid tr[data-row="1"] td.dirty[data-column="size"]');
      sameJson(await gridTexts(driver, 'size'), ['m', 'l'], 'the staged enum');
      await shot(driver, 'pg-12-row-panel-enum');
      await checkThemedControls(driver, 'the row panel');
      await (await pendingButton(driver, 'Discard')).click();
      await driver.wait(async () => (await driver.findElements(By.css('.pending-bar'))).length === 0, kStepMs,
                        'the pending bar stayed after Discard');
    },
  };
}

async function scenario({ driver, work }) {
  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               user: process.env.PELMAR_PG_USER, password: process.env.PELMAR_PG_PASSWORD };
  pgSql(kFixture.postgres);
  const sqliteFile = join(work, 'grid.sqlite');
  const sqlite = sqliteSql(sqliteFile);
  sqlite(kFixture.sqlite);

  const base = { color: 'gray', isProduction: false, ssh: null };
  const pgSave = {
    config: { ...base, id: 'grid-pg', name: 'Grid PG', engine: 'postgres', host: pg.host, port: pg.port,
              username: pg.user, database: scenarioDatabase() },
    password: pg.password, sshSecret: null,
  };
  const steps = {
    async mainWindow() {
      await rootKind(driver, 'main');
    },
    ...tableSteps(driver, {
      prefix: 'pg', sql: pgSql, saveConfig: pgSave,
    }),
    ...tableSteps(driver, {
      prefix: 'sqlite', sql: sqlite,
      saveConfig: {
        config: { ...base, id: 'grid-sqlite', name: 'Grid SQLite', engine: 'sqlite', database: sqliteFile },
        password: null, sshSecret: null,
      },
    }),
  };
  try {
    await runSteps(driver, { ...steps, ...gearSteps(driver, pgSave) });
  } finally {
    // The window tests after this one list the same database's tables.
    pgSql('DROP TABLE IF EXISTS grid_gear; DROP TYPE IF EXISTS grid_gear_size;');
  }
}

await runWindowTest(scenario);
