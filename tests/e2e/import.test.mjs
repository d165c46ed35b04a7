// End-to-end check of the schema sidebar's quick imports in the real window: a CSV file is loaded into an existing
// PostgreSQL table through the native open dialog and followed in the jobs tray, a JSON file the same way, then a
// SQL file runs in one transaction; psql reads the rows back.
//
//   node tests/e2e/import.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/import
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  answerOpenDialog,
  check,
  click,
  find,
  kStepMs,
  openSavedConnection,
  pgSql,
  rootKind,
  runSteps,
  runWindowTest,
  sameJson,
  savePostgresConnection,
  shot,
  testPostgres,
  waitForText,
} from './harness.mjs';

const kConnection = 'Import PG';
const kTable = '.table-row[data-table="public.e2e_quick"]';

async function scenario({ driver, work }) {
  pgSql(`DROP TABLE IF EXISTS e2e_quick;
         CREATE TABLE e2e_quick (id integer PRIMARY KEY, name text NOT NULL, price numeric(8,2));`);
  const openImportEntry = async (format) => {
    const row = await find(driver, kTable);
    await driver.actions().contextClick(row).perform();
    const sub = await find(driver, '.table-menu [data-action="import"]');
    await driver.actions().move({ origin: sub }).perform();
    await find(driver, `.table-menu [data-import="${format}"]`);
  };
  const readCards = () => driver.executeScript(`
    return [...document.querySelectorAll('[data-testid="jobs-tray"] .job-card[data-kind="import"]')].map((card) => ({
      status: card.dataset.status, label: card.querySelector('.job-label').textContent.trim(),
      line: card.querySelector('[data-testid="job-status"]').textContent.trim() }));`);

  const steps = {
    async openConnection() {
      await rootKind(driver, 'main');
      await savePostgresConnection(driver, testPostgres(), kConnection);
      await openSavedConnection(driver, kConnection);
      await find(driver, kTable);
    },
    async quickImportCsv() {
      const file = join(work, 'prices.csv');
      writeFileSync(file, 'id,name,price\n1,Anvil,12.50\n2,"Rope, 10 m",3.99\n3,Café crème,\n');
      await openImportEntry('csv');
      await shot(driver, '01-import-menu');
      await click(driver, '.table-menu [data-import="csv"]');
      await answerOpenDialog('Import CSV into e2e_quick', file);
      await waitForText(driver, '.toast', /Imported 3 row\(s\) into e2e_quick/, 'the import toast');
      let cards = [];
      await driver.wait(async () => (cards = await readCards()).some((card) => card.status === 'done'), kStepMs)
        .catch(() => { throw new Error(`the import did not finish in the tray: ${JSON.stringify(cards)}`); });
      const card = cards.find((item) => item.status === 'done');
      check(card.label === 'prices.csv → e2e_quick', `tray card label: ${card.label}`);
      check(card.line === 'Imported 3 row(s) into e2e_quick', `tray status line: ${card.line}`);
      // After the native dialog the window paints again only once it is clicked (here on the empty editor area).
      await driver.actions().move({ x: 700, y: 300 }).click().perform();
      await shot(driver, '02-csv-imported');
      sameJson(pgSql("SELECT id || '|' || name || '|' || coalesce(price::text, 'NULL') FROM e2e_quick ORDER BY id")
        .split('\n'), ['1|Anvil|12.50', '2|Rope, 10 m|3.99', '3|Café crème|NULL'], 'imported rows');
    },
    async quickImportJson() {
      const file = join(work, 'more.json');
      writeFileSync(file, JSON.stringify([{ id: 5, name: 'Lamp', price: 20.5 }, { id: 6, name: 'Nail', price: null }]));
      await openImportEntry('json');
      await click(driver, '.table-menu [data-import="json"]');
      await answerOpenDialog('Import JSON into e2e_quick', file);
      await waitForText(driver, '.toast', /Imported 2 row\(s\) into e2e_quick/, 'the JSON import toast');
      sameJson(pgSql("SELECT id || '|' || name || '|' || coalesce(price::text, 'NULL') FROM e2e_quick WHERE id > 4 " +
                     'ORDER BY id').split('\n'), ['5|Lamp|20.50', '6|Nail|NULL'], 'rows from the JSON file');
    },
    async quickImportSql() {
      const file = join(work, 'more.sql');
      writeFileSync(file, "INSERT INTO e2e_quick VALUES (4, 'Bell', 1.00);\n" +
                          "UPDATE e2e_quick SET price = 13.00 WHERE id = 1;\n");
      await openImportEntry('sql');
      await click(driver, '.table-menu [data-import="sql"]');
      await answerOpenDialog('Import SQL into e2e_quick', file);
      await waitForText(driver, '.toast', /2 statement\(s\) executed in one transaction/, 'the SQL toast');
      await shot(driver, '03-sql-run');
      sameJson(pgSql("SELECT id || '|' || price FROM e2e_quick WHERE id IN (1, 4) ORDER BY id").split('\n'),
               ['1|13.00', '4|1.00'], 'rows after the SQL file');
      sameJson(pgSql('SELECT count(*) FROM e2e_quick'), '6', 'row count');
    },
  };
  try {
    await runSteps(driver, steps);
  } finally {
    pgSql('DROP TABLE IF EXISTS e2e_quick;');
  }
}

await runWindowTest(scenario);
