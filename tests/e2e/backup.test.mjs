// End-to-end check of backups and restores in the real window: from the palette a PostgreSQL database is backed up
// in the custom and the plain format through the GTK save dialog, the custom file is restored into a second, empty
// production database (typed name and production tick), a SQLite and a MariaDB database are backed up, and a
// read-only connection's restore is refused; each job is followed in the jobs tray.
//
//   node tests/e2e/backup.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/backup
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';

import {
  answerOpenDialog,
  answerSaveDialog,
  check,
  click,
  find,
  fromPalette,
  kStepMs,
  openSavedConnection,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  shot,
  typeInto,
  waitForText,
  mariadbSql as mariadb,
  pgSqlIn as psql,
} from './harness.mjs';

const kSuffix = String(process.pid);
const kSource = `e2e_bk_src_${kSuffix}`;
const kTarget = `e2e_bk_dst_${kSuffix}`;
const kMyDatabase = `e2e_bk_my_${kSuffix}`;

async function scenario({ driver, work }) {
  for (const database of [kSource, kTarget]) psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
  psql('postgres', `CREATE DATABASE ${kSource}`);
  psql('postgres', `CREATE DATABASE ${kTarget}`);
  psql(kSource, 'CREATE TABLE pets (id serial PRIMARY KEY, name text NOT NULL, photo bytea); ' +
                "INSERT INTO pets (name, photo) VALUES ('Rex', '\\x00ff'), ('Mia', NULL), ('Zoë', '\\xbeef')");
  mariadb(`DROP DATABASE IF EXISTS ${kMyDatabase}; CREATE DATABASE ${kMyDatabase}; ` +
          `CREATE TABLE ${kMyDatabase}.items (id int PRIMARY KEY, name varchar(20)); ` +
          `INSERT INTO ${kMyDatabase}.items VALUES (1, 'bolt'), (2, 'nut')`);
  const sqliteFile = join(work, 'notes.sqlite');
  execFileSync('sqlite3', [sqliteFile, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); " +
                                       "INSERT INTO notes VALUES (1, 'first'), (2, 'second');"]);

  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               username: process.env.PELMAR_PG_USER };
  const base = { color: 'gray', isProduction: false, ssh: null, engine: 'postgres', ...pg };
  const profiles = [
    { config: { ...base, id: 'bk-src', name: 'BK Source', database: kSource } },
    { config: { ...base, id: 'bk-dst', name: 'BK Target', database: kTarget, color: 'red', isProduction: true } },
    { config: { ...base, id: 'bk-ro', name: 'BK Locked', database: kSource, readOnly: true } },
    { config: { color: 'gray', isProduction: false, ssh: null, id: 'bk-maria', name: 'BK Maria', engine: 'mysql',
                host: process.env.PELMAR_MY_HOST, port: Number(process.env.PELMAR_MY_PORT),
                username: process.env.PELMAR_MY_USER, database: kMyDatabase },
      password: process.env.PELMAR_MY_PASSWORD },
    { config: { color: 'gray', isProduction: false, ssh: null, id: 'bk-lite', name: 'BK Notes', engine: 'sqlite',
                database: sqliteFile } },
  ];

  async function backupDialog(query, label) {
    await fromPalette(driver, query, label);
    await find(driver, '[data-testid="backup-modal"]');
  }
  const backUpFromPalette = () => backupDialog('back up', 'Back up database');
  const restoreFromPalette = () => backupDialog('restore', 'Restore database from a backup');

  async function openAnother(name, id) {
    await click(driver, '.rail-add');
    await openSavedConnection(driver, name);
    await find(driver, `.rail-item.active[data-conn="${id}"]`);
  }
  async function closeDialog() {
    await click(driver, '.modal-foot .btn:not(.btn-primary):not(.btn-danger)');
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="backup-modal"]'))).length === 0,
                      kStepMs, 'the backup dialog stayed open');
  }
  const readCards = () => driver.executeScript(`
    return [...document.querySelectorAll('[data-testid="jobs-tray"] .job-card')].map((card) => ({
      kind: card.dataset.kind, status: card.dataset.status,
      label: card.querySelector('.job-label').textContent.trim(),
      line: card.querySelector('[data-testid="job-status"]').textContent.trim() }));`);
  async function trayCard(label) {
    let cards = [];
    await driver.wait(async () => (cards = await readCards()).some((card) => card.label === label && card.status === 'done'),
                      kStepMs).catch(() => { throw new Error(`no finished card "${label}": ${JSON.stringify(cards)}`); });
    return cards.find((card) => card.label === label);
  }
  async function backUp(format, path) {
    await backUpFromPalette();
    await waitForText(driver, '[data-testid="backup-tool"]', /./, 'the tool line');
    if (format === 'plain') {
      await driver.executeScript('document.querySelector(\'input[name="backup-format"][value="plain"]\').click()');
    }
    await click(driver, '#backup-start');
    await answerSaveDialog('Back up to', path);
    return waitForText(driver, '[data-testid="backup-done"]', /Backed up with /, 'the done message');
  }

  const steps = {
    async openConnections() {
      await rootKind(driver, 'main');
      for (const profile of profiles) {
        const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection',
          args: { password: profile.config.engine === 'postgres' ? process.env.PELMAR_PG_PASSWORD : null,
                  ...profile, sshSecret: null } });
        check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
      }
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await openSavedConnection(driver, 'BK Source');
      await find(driver, '.table-row[data-table="public.pets"]');
    },
    async backUpCustomAndPlain() {
      const custom = join(work, 'source.dump');
      await backUpFromPalette();
      await waitForText(driver, '[data-testid="backup-tool"]', /pg_dump/, 'the pg_dump line');
      await shot(driver, '01-backup-dialog-postgres');
      await closeDialog();
      const done = await backUp('custom', custom);
      check(/^✓ Backed up with pg_dump: source\.dump \(\d+(\.\d)? KB\)\.$/.test(done), `done message: ${done}`);
      check(readFileSync(custom).subarray(0, 5).toString() === 'PGDMP', 'the custom file is not a pg_dump archive');
      check((statSync(custom).mode & 0o777) === 0o600, `the backup is not owner-only: ${(statSync(custom).mode & 0o777).toString(8)}`);
      check(!existsSync(`${custom}.part`), 'a part file was left');
      await closeDialog();
      const card = await trayCard('Back up BK Source → source.dump');
      check(/^source\.dump: \d/.test(card.line), `tray line: ${card.line}`);
      const plain = join(work, 'source.sql');
      await backUp('plain', plain);
      check(readFileSync(plain, 'utf8').includes('CREATE TABLE public.pets'), 'the plain script has no pets table');
      await shot(driver, '02-backup-done-in-tray');
      await closeDialog();
      await trayCard('Back up BK Source → source.sql');
    },
    async restoreIntoAnEmptyProductionDatabase() {
      await openAnother('BK Target', 'bk-dst');
      await restoreFromPalette();
      const restore = await find(driver, '#restore-start');
      check(!(await restore.isEnabled()), 'Restore is enabled before a file is chosen');
      await click(driver, '#backup-choose-file');
      await answerOpenDialog('Restore from', join(work, 'source.dump'));
      await waitForText(driver, '[data-testid="backup-file"]', /^source\.dump$/, 'the chosen file');
      await typeInto(driver, '#backup-confirm-name', 'BK Target');
      check(!(await restore.isEnabled()), 'Restore is enabled before the production tick');
      await click(driver, '#backup-confirm-production');
      await driver.wait(async () => restore.isEnabled(), kStepMs, 'Restore stayed disabled');
      await shot(driver, '03-restore-confirmed');
      await click(driver, '#restore-start');
      const done = await waitForText(driver, '[data-testid="backup-done"]', /Restored with /, 'the restore message');
      check(done === '✓ Restored with psql.', `restore message: ${done}`);
      const rows = psql(kTarget, "SELECT string_agg(name || ':' || coalesce(encode(photo, 'hex'), '-'), ',' ORDER BY id) FROM pets");
      check(rows === 'Rex:00ff,Mia:-,Zoë:beef', `restored rows: ${rows}`);
      await shot(driver, '04-restore-done');
      await closeDialog();
      const restored = await trayCard('Restore BK Target ← source.dump');
      check(restored.line === 'Restored with psql', `restore tray line: ${restored.line}`);
    },
    async readOnlyRestoreIsRefused() {
      await openAnother('BK Locked', 'bk-ro');
      await restoreFromPalette();
      await waitForText(driver, '.modal-body .notice', /This connection is read-only: restoring into it is refused\./,
                        'the read-only notice');
      check((await driver.findElements(By.css('#restore-start'))).length === 0, 'a Restore button is offered');
      await shot(driver, '05-restore-read-only');
      await closeDialog();
    },
    async sqliteAndMariaDbBackups() {
      await openAnother('BK Notes', 'bk-lite');
      await backUpFromPalette();
      await waitForText(driver, '[data-testid="backup-tool"]', /VACUUM INTO/, 'the SQLite note');
      const copy = join(work, 'notes-copy.db');
      await click(driver, '#backup-start');
      await answerSaveDialog('Back up to', copy);
      await waitForText(driver, '[data-testid="backup-done"]', /Backed up with VACUUM INTO: notes-copy\.db/, 'SQLite done');
      const rows = execFileSync('sqlite3', [copy, 'PRAGMA integrity_check; SELECT group_concat(body) FROM notes;'],
                                { encoding: 'utf8' }).trim();
      check(rows === 'ok\nfirst,second', `SQLite copy: ${rows}`);
      await shot(driver, '06-sqlite-backup');
      await closeDialog();
      await trayCard('Back up BK Notes → notes-copy.db');

      await openAnother('BK Maria', 'bk-maria');
      await backUpFromPalette();
      await waitForText(driver, '[data-testid="backup-tool"]', /mysqldump/, 'the mysqldump line');
      const dump = join(work, 'maria.sql');
      await click(driver, '#backup-start');
      await answerSaveDialog('Back up to', dump);
      await waitForText(driver, '[data-testid="backup-done"]', /Backed up with mysqldump: maria\.sql/, 'MariaDB done');
      check(/INSERT INTO `items` VALUES\s*\(1,'bolt'\),\s*\(2,'nut'\)/.test(readFileSync(dump, 'utf8')),
            'the dump lacks the rows');
      await shot(driver, '07-mariadb-backup');
      await closeDialog();
      await trayCard('Back up BK Maria → maria.sql');
      await shot(driver, '08-tray');
    },
  };
  try {
    await runSteps(driver, steps);
  } finally {
    for (const database of [kSource, kTarget]) psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    mariadb(`DROP DATABASE IF EXISTS ${kMyDatabase}`);
  }
}

await runWindowTest(scenario);
