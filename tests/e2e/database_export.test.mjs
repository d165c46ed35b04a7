// End-to-end check of the database export in the real window: from the schema sidebar a PostgreSQL database is
// exported with COPY blocks and gzip through the GTK save dialog and followed in the jobs tray, then a second export
// of a large table is cancelled from the dialog, leaving no file behind.
//
//   node tests/e2e/database_export.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/database_export
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';

import {
  answerSaveDialog,
  check,
  click,
  find,
  kStepMs,
  openSavedConnection,
  pgLockTable,
  rootKind,
  runSteps,
  runWindowTest,
  savePostgresConnection,
  shot,
  testPostgres,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

const kConnection = 'Dump PG';
const kBigRows = 3000000;

function psql(sql) {
  execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', process.env.PELMAR_PG_HOST,
                        '-p', process.env.PELMAR_PG_PORT, '-U', process.env.PELMAR_PG_USER, '-d', scenarioDatabase(), '-c', sql],
               { env: { ...process.env, PGPASSWORD: process.env.PELMAR_PG_PASSWORD } });
}

const kCard = '[data-testid="jobs-tray"] .job-card[data-kind="export"]';

async function scenario({ driver, work }) {
  psql(`DROP VIEW IF EXISTS e2e_dump_named; DROP TABLE IF EXISTS e2e_dump_child, e2e_dump_parent, e2e_dump_big;
        CREATE TABLE e2e_dump_parent (id serial PRIMARY KEY, name text NOT NULL);
        CREATE TABLE e2e_dump_child (id integer PRIMARY KEY, parent_id integer REFERENCES e2e_dump_parent (id),
                                     note text);
        CREATE VIEW e2e_dump_named AS SELECT c.id, p.name FROM e2e_dump_child c JOIN e2e_dump_parent p
          ON p.id = c.parent_id;
        INSERT INTO e2e_dump_parent (name) VALUES ('it''s'), (E'tab\\there');
        INSERT INTO e2e_dump_child VALUES (1, 1, NULL), (2, 2, 'caf\u00e9');`);
  const pg = testPostgres();
  const readCards = () => driver.executeScript(`
    return [...document.querySelectorAll('${kCard}')].map((card) => ({ status: card.dataset.status,
      label: card.querySelector('.job-label').textContent.trim(),
      line: card.querySelector('[data-testid="job-status"]').textContent.trim() }));`);
  const openDialog = async () => {
    await click(driver, '[data-action="connection-menu"]');
    await click(driver, '[data-action="export-database"]');
    await find(driver, '#export-db-start');
  };
  // The palette's entry opens the same dialog.
  const openDialogFromPalette = async () => {
    await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
    await (await find(driver, '#palette-input')).sendKeys('Export database', Key.ENTER);
    await find(driver, '#export-db-start');
  };
  const tick = (label) => driver.executeScript(`
    const row = [...document.querySelectorAll('label.check')].find((item) => item.textContent.trim().startsWith(arguments[0]));
    row.querySelector('input').click();`, label);

  const steps = {
    async openConnection() {
      await rootKind(driver, 'main');
      await savePostgresConnection(driver, pg, kConnection);
      await openSavedConnection(driver, kConnection);
      await find(driver, '[data-action="connection-menu"]');
    },
    async exportWithCopyAndGzip() {
      const path = join(work, 'dump.sql.gz');
      await openDialog();
      await tick('PostgreSQL COPY');
      await tick('Compress');
      await shot(driver, '01-export-database-dialog');
      await click(driver, '#export-db-start');
      await answerSaveDialog('Export database', path);
      await waitForText(driver, '[data-testid="export-db-summary"]', /Exported \d+ tables? and \d+ rows/, 'summary');
      let cards = [];
      await driver.wait(async () => (cards = await readCards()).some((card) => card.status === 'done'), kStepMs)
        .catch(() => { throw new Error(`the export did not finish in the tray: ${JSON.stringify(cards)}`); });
      const card = cards.find((item) => item.status === 'done');
      check(card.label === 'Export database → dump.sql.gz', `tray card label: ${card.label}`);
      check(/^Exported \d+ tables? and \d+ rows$/.test(card.line), `tray status line: ${card.line}`);
      await shot(driver, '02-export-done-in-tray');
      const packed = readFileSync(path);
      check(packed[8] === 0x00 && packed[9] === 0xff, 'gzip header bytes 9 and 10 are not 00 FF');
      const script = gunzipSync(packed).toString('utf8');
      check(script.startsWith('-- Pelmar database export'), `script head: ${script.slice(0, 60)}`);
      check(script.includes('-- Load with psql (COPY \u2026 FROM stdin).'), 'no COPY note');
      check(script.includes('COPY "public"."e2e_dump_child" ("id", "parent_id", "note") FROM stdin;\n1\t1\t\\N\n' +
                            '2\t2\tcaf\u00e9\n\\.\n'), 'no COPY block of e2e_dump_child');
      check(script.indexOf('-- data: public.e2e_dump_parent') < script.indexOf('-- data: public.e2e_dump_child'),
            'the referenced table\'s rows do not come first');
      await click(driver, '.modal-foot .btn:not(.btn-primary)');
    },
    async cancelAnotherExport() {
      psql(`CREATE TABLE e2e_dump_big AS SELECT g AS id FROM generate_series(1, ${kBigRows}) g;
            ALTER TABLE e2e_dump_big ADD PRIMARY KEY (id);`);
      const path = join(work, 'big.sql');
      // The table's rows wait on a lock that another session holds, so the export is still running when it is
      // cancelled, however fast it reads; the cancel must stop that wait on the server: the lock goes only after
      // the export has ended.
      const lock = pgLockTable('e2e_dump_big');
      try {
        await lock.held;
        await openDialogFromPalette();
        await click(driver, '#export-db-start');
        await answerSaveDialog('Export database', path);
        await waitForText(driver, '[data-testid="export-db-running"]', /exporting e2e_dump_big/, 'running line');
        await shot(driver, '03-export-running');
        await click(driver, '[data-testid="export-db-running"] button');
        await waitForText(driver, '.modal-body [role="alert"]', /^Cancelled\. The partial file was removed\.$/,
                          'cancel message while the lock is held');
      } finally {
        await lock.release();
      }
      let cards = [];
      await driver.wait(async () => (cards = await readCards()).some((card) => card.status === 'cancelled'), kStepMs)
        .catch(() => { throw new Error(`no cancelled card in the tray: ${JSON.stringify(cards)}`); });
      await shot(driver, '04-export-cancelled');
      check(!existsSync(path) && !existsSync(`${path}.part`), 'the cancelled export left a file');
      await click(driver, '.modal-foot .btn:not(.btn-primary)');
      const left = await driver.findElements(By.css('#export-db-start'));
      check(left.length === 0, 'the dialog stayed open');
    },
  };
  try {
    await runSteps(driver, steps);
  } finally {
    psql('DROP VIEW IF EXISTS e2e_dump_named; DROP TABLE IF EXISTS e2e_dump_child, e2e_dump_parent, e2e_dump_big;');
  }
}

await runWindowTest(scenario);
