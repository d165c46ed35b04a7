// End-to-end check of the sidebar's connection and table menus in the real window: the data dictionary of a
// PostgreSQL schema with comments, a primary and a foreign key and an index, written as Markdown and as HTML
// through the save dialog and read back; the schema dump in a query tab; a table exported from its menu; truncate
// and drop through their preview and questions, checked with psql.
//
//   node tests/e2e/dictionary.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/dictionary
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { By } from 'selenium-webdriver';

import {
  answerSaveDialog,
  check,
  click,
  find,
  kStepMs,
  openPostgresQueryTab,
  replaceSql,
  runSteps,
  runWindowTest,
  shot,
  testPostgres,
  typeInto,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

const kConnection = 'Dictionary PG';
const kSchema = `e2e_dict_${process.pid}`;
const pg = testPostgres();

function psqlValue(sql) {
  return execFileSync('psql', ['-X', '-At', '-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', scenarioDatabase(), '-c', sql], {
    env: { ...process.env, PGPASSWORD: pg.password },
    encoding: 'utf8',
  }).trim();
}

async function scenario({ driver, work }) {

  async function saveAs(action, file) {
    await click(driver, '[data-action="connection-menu"]');
    await click(driver, `[data-action="${action}"]`);
    const path = join(work, file);
    await answerSaveDialog('Save File', path);
    await waitForText(driver, '.toast-host', /Data dictionary saved to/, 'the save');
    await driver.wait(async () => existsSync(path), kStepMs, `${file} was not written`);
    return readFileSync(path, 'utf8');
  }

  // The filter brings the table's row into view wherever other scenarios' tables put it.
  async function openTableMenu(table) {
    // Typed only when it differs: retyping the same filter raced the sidebar's reload after the last change.
    if ((await (await find(driver, '#sidebar-filter')).getAttribute('value')) !== table) {
      await typeInto(driver, '#sidebar-filter', table);
    }
    const row = await find(driver, `.table-row[data-table="${kSchema}.${table}"]`);
    await driver.actions().contextClick(row).perform();
    await find(driver, '.table-menu');
  }

  const steps = {
    async openConnection() {
      await openPostgresQueryTab(driver, kConnection);
    },
    async makeTheFixture() {
      await replaceSql(driver,
        `CREATE SCHEMA ${kSchema}; ` +
          `CREATE TABLE ${kSchema}.customers (id int PRIMARY KEY, name text NOT NULL); ` +
          `CREATE TABLE ${kSchema}.orders (id int PRIMARY KEY, customer_id int REFERENCES ${kSchema}.customers(id), ` +
          "total numeric(10,2) DEFAULT 0); " +
          `CREATE UNIQUE INDEX orders_customer_total ON ${kSchema}.orders (customer_id, total); ` +
          `COMMENT ON TABLE ${kSchema}.orders IS 'One row per order'; ` +
          `COMMENT ON COLUMN ${kSchema}.orders.total IS 'Sum | with tax'; ` +
          `CREATE TABLE ${kSchema}.scratch (id int PRIMARY KEY); ` +
          `INSERT INTO ${kSchema}.customers SELECT g, 'name ' || g FROM generate_series(1, 3) g; ` +
          `INSERT INTO ${kSchema}.scratch SELECT generate_series(1, 5)`,
      );
      await click(driver, '[data-action="run-all"]');
      await driver.wait(async () => {
        const statuses = await driver.executeScript(
          'return [...document.querySelectorAll(".run-entry")].map((entry) => entry.dataset.runStatus)');
        return statuses.length === 9 && statuses.every((status) => status === 'done');
      }, kStepMs, 'the fixture did not finish');
      await click(driver, '#sidebar-refresh');
      await driver.wait(async () => driver.executeScript(
        `return document.querySelector('[data-testid="sidebar-tree"]')?.textContent.includes("orders")`),
                        kStepMs, 'the sidebar does not list the fixture');
    },
    async markdownListsTheSchema() {
      const text = await saveAs('dictionary-md', 'dictionary.md');
      check(text.startsWith(`# Data dictionary: ${kConnection}\n`), `title: ${text.slice(0, 80)}`);
      check(text.includes(`- [${kSchema}.orders](#${kSchema.replace(/_/g, '-')}-orders)`), 'no link to orders');
      check(text.includes(`## ${kSchema}.customers`) && text.includes(`## ${kSchema}.orders`), 'a table is missing');
      check(text.includes('One row per order'), 'the table comment is missing');
      check(/\| id \| integer \| no \|  \| PK \|/.test(text), 'the primary key is missing');
      check(text.includes(`${kSchema}.customers`) && /\| customer_id \| integer \| yes \|  \|  \| [^|]*customers/.test(text),
            'the foreign key is missing');
      check(text.includes('Sum \\| with tax'), 'the column comment is not escaped');
      check(text.includes('- orders_customer_total (unique): customer_id, total'), 'the index is missing');
      await shot(driver, '01-markdown-saved');
    },
    async htmlIsAPage() {
      const text = await saveAs('dictionary-html', 'dictionary.html');
      check(text.startsWith('<!DOCTYPE html>') && text.includes('<html lang="en">'), 'not a page');
      check(text.includes(`<section id="${kSchema.replace(/_/g, '-')}-orders">`), 'no anchored section');
      check(text.includes('<p class="comment">One row per order</p>'), 'no table comment');
    },
    async schemaDumpOpensInATab() {
      await click(driver, '[data-action="connection-menu"]');
      await shot(driver, '03-connection-menu');
      await click(driver, '[data-action="dump-schema-tab"]');
      await driver.wait(async () => driver.executeScript(
        `return [...document.querySelectorAll('.editor-tab .tab-title')].some((tab) => tab.textContent.trim() === 'Schema dump')
          && document.querySelector('.cm-content')?.textContent.includes('${kSchema}')`),
                        kStepMs, 'the schema dump did not open in a tab');
      // Back to the fixture's query tab, where the last step drops the schema.
      const key = await driver.executeScript(`return [...document.querySelectorAll('.editor-tab')]
        .find((tab) => tab.querySelector('.tab-title')?.textContent.trim() === 'Query 1')?.dataset.key`);
      await click(driver, `.editor-tab[data-key="${key}"]`);
      await driver.wait(async () => driver.executeScript(
        "return document.querySelector('.editor-tab.active .tab-title')?.textContent.trim() === 'Query 1'"),
                        kStepMs, 'the query tab did not come to the front');
    },
    async tableMenuExportsEveryRow() {
      await openTableMenu('customers');
      await shot(driver, '04-table-menu');
      const sub = await find(driver, '.table-menu [data-action="export"]');
      await driver.actions().move({ x: 700, y: 300 }).perform();
      await driver.actions().move({ origin: sub }).perform();
      await click(driver, '.table-menu [data-testid="sidebar-export-csv"]');
      const path = join(work, 'customers.csv');
      await answerSaveDialog('Save File', path);
      await waitForText(driver, '.toast-host', /Exported 3 rows to/, 'the table export');
      const lines = readFileSync(path, 'utf8').trim().split('\n');
      check(lines.length === 4 && lines[0] === 'id,name' && lines[3] === '3,name 3', `the export: ${lines.join(' | ')}`);
    },
    async truncateAndDropAskFirst() {
      for (const [entry, question] of [['truncate-table', 'TRUNCATE scratch'], ['drop-table', 'DROP scratch']]) {
        await openTableMenu('scratch');
        await click(driver, `.table-menu [data-action="${entry}"]`);
        await find(driver, '#sql-preview-title');
        await click(driver, '.modal-foot .btn-primary');
        await waitForText(driver, '#danger-title', new RegExp(question), 'the typed-name question');
        await (await find(driver, '#danger-field')).sendKeys('scratch');
        if (entry === 'drop-table') await shot(driver, '05-drop-asks-for-the-name');
        await click(driver, '.modal-foot .btn-danger');
        await driver.wait(async () => (await driver.findElements(By.css('#danger-title'))).length === 0, kStepMs,
                          `${entry} did not run`);
      }
      check(psqlValue(`SELECT to_regclass('${kSchema}.scratch') IS NULL`) === 't', 'scratch was not dropped');
      await driver.wait(async () => !(await driver.executeScript(
        `return document.querySelector('[data-testid="sidebar-tree"]')?.textContent.includes("${kSchema}.scratch")`)),
                        kStepMs, 'the sidebar still lists the dropped table');
    },
    async dropTheFixture() {
      psqlValue(`DROP SCHEMA ${kSchema} CASCADE`);
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
