// End-to-end check of the audit log in the real window: changes made in a query tab are listed with filters (days
// typed and picked in the theme's calendar, a day that does not exist said so) and a verified chain, the view is exported through the save dialog, a settings change is itself recorded, changes on
// MariaDB and SQLite are recorded under their connections, and a record edited on disk by the test shows as the
// first broken one.
//
//   node tests/e2e/audit.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/audit
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';

import {
  answerSaveDialog,
  check,
  checkThemedControls,
  click,
  find,
  kStepMs,
  openPostgresQueryTab,
  replaceSql,
  runKeyUntil,
  runSteps,
  runInShownEditor,
  runWindowTest,
  sameJson,
  saveAndOpenConnection,
  shot,
  shotAtMinimumSize,
  sleep,
  sqliteSql,
  mariadbSql,
  switchThemeTo,
  typeInto,
  waitForText,
} from './harness.mjs';

const kConnection = 'Audit PG';

async function scenario({ driver, work, dataHome }) {

  async function run(sql) {
    await replaceSql(driver, sql);
    await runKeyUntil(driver, 'done', sql);
  }

  const whats = () => driver.executeScript(
    'return [...document.querySelectorAll("[data-testid=audit-table] .audit-row .what")].map((cell) => cell.title)');
  async function waitForRows(test, what) {
    await driver.wait(async () => test(await whats()), kStepMs, `${what}: the audit table never matched`);
    return whats();
  }
  async function choose(filter, label) {
    const select = await find(driver, `[data-filter="${filter}"]`);
    await select.findElement(By.xpath(`./option[normalize-space()="${label}"]`)).click();
  }
  async function openFromPalette() {
    await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
    await (await find(driver, '#palette-input')).sendKeys('Audit log', Key.ENTER);
    await find(driver, '[data-testid="audit-view"]');
  }
  async function closeView() {
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="audit-view"]'))).length === 0,
                      kStepMs, 'the audit view stayed open');
  }
  async function emptyField(css) {
    await (await find(driver, css)).sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  }
  function monthFile() {
    const folder = join(dataHome, 'dev.pelmar.app', 'audit');
    const files = existsSync(folder) ? readdirSync(folder).filter((name) => name.endsWith('.jsonl')).sort() : [];
    check(files.length > 0, `no audit month file in ${folder}`);
    return join(folder, files.at(-1));
  }

  const steps = {
    async openConnection() {
      await openPostgresQueryTab(driver, kConnection);
    },
    async changesAreRecorded() {
      await run('CREATE TEMP TABLE e2e_audit_t (id int, note text)');
      await run("INSERT INTO e2e_audit_t VALUES (1, 'secret value 4711')");
      await openFromPalette();
      const rows = await waitForRows((list) => list.some((sql) => sql.startsWith('INSERT INTO e2e_audit_t')),
                                     'the insert');
      check(!rows.join('\n').includes('4711'), 'a literal value is in the audit log');
      await waitForText(driver, '[data-testid="audit-verification"]', /^Verified: \d+ records, chain intact\.$/,
                        'the verification');
      await checkThemedControls(driver, 'the audit view');
      await shot(driver, '01-audit-view');
    },
    async daysFilterByTypingAndByTheCalendar() {
      // In the light theme, the other one of the screenshots.
      await closeView();
      await switchThemeTo(driver, 'light');
      await openFromPalette();
      const shownWhats = async () => (await whats()).length;
      const before = await waitForRows((list) => list.length > 0, 'the records before a day filter');
      // A day that does not exist is said so and filters nothing, where it once rolled over into March.
      await typeInto(driver, '[data-filter="from"]', '2026-02-30');
      await waitForText(driver, '[data-testid="audit-day-error"]',
                        /^From names no day — write it as YYYY-MM-DD, such as \d{4}-\d{2}-\d{2}, or pick it in the calendar\.$/,
                        'the sentence about the day');
      sameJson(await (await find(driver, '[data-filter="from"]')).getAttribute('aria-invalid'), 'true', 'the marked field');
      await shot(driver, '01a-no-such-day');
      await sleep(400);
      sameJson(await shownWhats(), before.length, 'records listed under a day that does not exist');
      const [todayUtc, tomorrowUtc] = await driver.executeScript(
        'return [0, 1].map((days) => new Date(Date.now() + days * 86400000).toISOString().slice(0, 10))');
      await typeInto(driver, '[data-filter="from"]', tomorrowUtc);
      await waitForRows((list) => list.length === 0, 'nothing from tomorrow on');
      await waitForText(driver, '.audit-empty', /Nothing recorded matches these filters\./, 'the empty list');
      await emptyField('[data-filter="from"]');
      await waitForRows((list) => list.length === before.length, 'the records with no day filter');
      // The To day from the theme's calendar, by keys alone: a day back, a day on, Enter.
      await click(driver, '[data-filter="to"] ~ .date-open');
      await find(driver, '[data-testid="calendar"] .day[tabindex="0"]:focus');
      await driver.actions().sendKeys(Key.ARROW_LEFT).perform();
      await checkThemedControls(driver, 'the audit view with its calendar open');
      await shot(driver, '01b-calendar');
      await driver.actions().sendKeys(Key.ARROW_RIGHT, Key.ENTER).perform();
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="calendar"]'))).length === 0,
                        kStepMs, 'the calendar stayed open after Enter');
      const toDay = await (await find(driver, '[data-filter="to"]')).getAttribute('value');
      const localToday = await driver.executeScript(
        'const now = new Date(); return new Date(Date.UTC(now.getFullYear(), now.getMonth(), now.getDate())).toISOString().slice(0, 10)');
      sameJson(toDay, localToday, 'the day picked in the calendar');
      check(toDay === todayUtc, `the machine's day ${toDay} is not UTC's ${todayUtc}: the rows below may differ`);
      await waitForRows((list) => list.length === before.length, 'the records up to today');
      await shot(driver, '01c-to-today');
      await closeView();
      await switchThemeTo(driver, 'dark');
      await openFromPalette();
    },
    async filtersNarrow() {
      await choose('class', 'Schema / DDL');
      const ddl = await waitForRows((list) => list.length > 0 && list.every((sql) => !sql.startsWith('INSERT')),
                                    'DDL only');
      check(ddl.some((sql) => sql.startsWith('CREATE TEMP TABLE e2e_audit_t')), `DDL rows: ${JSON.stringify(ddl)}`);
      await choose('class', 'Any action');
      await (await find(driver, '[data-filter="text"]')).sendKeys('INSERT INTO e2e_audit_t');
      await waitForRows((list) => list.length === 1 && list[0].startsWith('INSERT INTO e2e_audit_t'), 'the search');
      await sleep(300);  // no reload left in flight to replace the row under the click
      await click(driver, '.audit-row td.what');
      await waitForText(driver, '.detail-row', /statement[\s\S]*hash/, 'the detail row');
      await shot(driver, '02-filtered-with-detail');
    },
    async exportThroughTheSaveDialog() {
      const path = join(work, 'audit-export.csv');
      await click(driver, '[data-action="audit-export"]');
      await answerSaveDialog('Export the audit log', path);
      await waitForText(driver, '.toast-host', /Exported 1 audit records\./, 'the export');
      const lines = readFileSync(path, 'utf8').trim().split(/\r?\n/);
      check(lines[0] === 'seq,time,actor,connection,production,engine,action,class,outcome,rows,duration_ms,sql,detail,error,hash',
            `header: ${lines[0]}`);
      check(lines.length === 2 && lines[1].includes('INSERT INTO e2e_audit_t'), `rows: ${JSON.stringify(lines)}`);
      await closeView();
    },
    async settingsChangeIsRecorded() {
      await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform();
      // The settings dialog is loaded on first use: wait for its section list.
      const safety = By.xpath('//button[contains(@class,"nav-item") and normalize-space()="Safety"]');
      await driver.wait(async () => (await driver.findElements(safety)).length > 0, kStepMs, 'the Safety section');
      await driver.findElement(safety).click();
      const reads = await find(driver, '[data-setting="includeReads"]');
      const before = await reads.getAttribute('aria-checked');
      await reads.click();
      await driver.wait(async () => (await reads.getAttribute('aria-checked')) !== before, kStepMs, 'no change');
      await shot(driver, '03-audit-settings');
      await click(driver, '[data-action="open-audit"]');
      await find(driver, '[data-testid="audit-view"]');
      await choose('class', 'Audit log changes');
      await waitForRows((list) => list.length >= 1, 'the recorded settings change');
      await shot(driver, '04-settings-change-recorded');
      await closeView();
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await sleep(300);
      check(before === 'false', 'own reads were recorded before the switch');
      await run('SELECT 42 AS e2e_read_now_recorded');
      await openFromPalette();
      await choose('class', 'Reads');
      await waitForRows((list) => list.some((sql) => sql.includes('e2e_read_now_recorded')), 'the read after the switch');
      await closeView();
    },
    async mariadbAndSqliteChangesAreRecorded() {
      const liteFile = join(work, 'audit.sqlite');
      sqliteSql(liteFile)('CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)');
      mariadbSql('CREATE DATABASE IF NOT EXISTS e2e_audit');
      const engines = [
        { config: { color: 'gray', isProduction: false, ssh: null, id: 'audit-maria', name: 'Audit Maria',
                    engine: 'mysql', host: process.env.PELMAR_MY_HOST, port: Number(process.env.PELMAR_MY_PORT),
                    username: process.env.PELMAR_MY_USER, database: 'e2e_audit' },
          password: process.env.PELMAR_MY_PASSWORD,
          statements: ['CREATE TABLE IF NOT EXISTS e2e_audit_maria (id int, body text)',
                       "INSERT INTO e2e_audit_maria VALUES (1, 'maria secret 5812')"] },
        { config: { color: 'gray', isProduction: false, ssh: null, id: 'audit-lite', name: 'Audit Notes',
                    engine: 'sqlite', database: liteFile },
          password: null, statements: ["INSERT INTO notes VALUES (1, 'lite secret 5813')"] },
      ];
      for (const { config, password, statements } of engines) {
        await saveAndOpenConnection(driver, { config, password });
        await find(driver, `.rail-item.active[data-conn="${config.id}"]`);
        await driver.actions().keyDown(Key.CONTROL).sendKeys('t').keyUp(Key.CONTROL).perform();
        for (const sql of statements) await runInShownEditor(driver, sql, 'done');
      }
      await openFromPalette();
      const rows = await waitForRows((list) => list.some((sql) => sql.startsWith('INSERT INTO e2e_audit_maria')) &&
                                       list.some((sql) => sql.startsWith('INSERT INTO notes')), 'both engines');
      check(!/581[23]/.test(rows.join('\n')), 'a literal value is in the audit log');
      await choose('connection', 'Audit Notes');
      await waitForRows((list) => list.length === 1 && list[0].startsWith('INSERT INTO notes'), 'the SQLite connection');
      await waitForText(driver, '[data-testid="audit-verification"]', /^Verified: \d+ records, chain intact\.$/,
                        'the verification');
      await shot(driver, '05-sqlite-connection');
      await closeView();
    },
    async tamperedRecordIsFound() {
      const file = monthFile();
      const lines = readFileSync(file, 'utf8').split('\n');
      const index = lines.findIndex((line) => line.includes('INSERT INTO e2e_audit_t'));
      check(index >= 0, 'the insert is not in the month file');
      const seq = JSON.parse(lines[index]).seq;
      lines[index] = lines[index].replace('INSERT INTO e2e_audit_t', 'INSERT INTO e2e_audit_x');
      writeFileSync(file, lines.join('\n'));
      await openFromPalette();
      const text = await waitForText(driver, '[data-testid="audit-verification"]',
                                     /problems? in \d+ records — the log was changed outside Pelmar or damaged\./,
                                     'the broken chain');
      check(text.includes(String(seq)), `the first problem does not name record ${seq}: ${text}`);
      await shot(driver, '06-tampered');
    },
    async readableAtTheMinimumSize() {
      await shotAtMinimumSize(driver, '07-minimum-size');
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
