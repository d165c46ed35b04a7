// End-to-end check of the data dictionary in the real window: a PostgreSQL schema with comments, a primary and a
// foreign key and an index, written as Markdown and as HTML through the save dialog and read back.
//
//   node tests/e2e/dictionary.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/dictionary
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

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
  sleep,
  waitForText,
} from './harness.mjs';

const kConnection = 'Dictionary PG';
const kSchema = `e2e_dict_${process.pid}`;

async function scenario({ driver, work }) {

  async function saveAs(action, file) {
    await click(driver, '[data-action="dictionary-menu"]');
    await click(driver, `[data-action="${action}"]`);
    const path = join(work, file);
    await answerSaveDialog('Save File', path);
    await waitForText(driver, '.toast-host', /Data dictionary saved to/, 'the save');
    await driver.wait(async () => existsSync(path), kStepMs, `${file} was not written`);
    return readFileSync(path, 'utf8');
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
          `COMMENT ON COLUMN ${kSchema}.orders.total IS 'Sum | with tax'`,
      );
      await click(driver, '[data-action="run-all"]');
      await driver.wait(async () => {
        const statuses = await driver.executeScript(
          'return [...document.querySelectorAll(".run-entry")].map((entry) => entry.dataset.runStatus)');
        return statuses.length === 6 && statuses.every((status) => status === 'done');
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
    async dropTheFixture() {
      await replaceSql(driver, `DROP SCHEMA ${kSchema} CASCADE`);
      await click(driver, '[data-action="run-all"]');
      // DROP asks for the connection's name first.
      const typed = await find(driver, '.modal-panel input');
      await typed.sendKeys(kConnection);
      await click(driver, '.modal-foot .btn-danger');
      await sleep(500);
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
