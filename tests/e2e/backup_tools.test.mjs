// End-to-end check of the backup dialog where no dump tool runs: a SQL Server connection (the scripted TDS test
// server) scripts BACKUP DATABASE into a query tab of its own; with a PATH that holds no client tools, MariaDB's
// dialog says mysqldump wasn't found and offers no backup, while PostgreSQL's pg_dump is still found in its
// install folder, which the lookup searches after PATH.
//
//   node tests/e2e/backup_tools.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/backup_tools
import { mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  fromPalette,
  kStepMs,
  openSavedConnection,
  runSteps,
  runWindowTest,
  saveProfiles,
  shot,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

// The window's PATH: one empty folder, so that no client tool is found through it.
const kEmptyPath = join(tmpdir(), `pelmar-e2e-nopath-${process.pid}`);
mkdirSync(kEmptyPath, { recursive: true });

async function scenario({ driver }) {
  if (!process.env.PELMAR_TDS_PORT) throw new Error('no TDS test server (run inside tests/services/run_with_services.sh)');
  const gray = { color: 'gray', isProduction: false, ssh: null };
  const profiles = [
    { config: { ...gray, id: 'bt-ms', name: 'BT Shop', engine: 'mssql', host: process.env.PELMAR_TDS_HOST,
                port: Number(process.env.PELMAR_TDS_PORT), username: process.env.PELMAR_TDS_USER, database: 'shop',
                tls: { mode: 'prefer' } },
      password: process.env.PELMAR_TDS_PASSWORD },
    { config: { ...gray, id: 'bt-maria', name: 'BT Maria', engine: 'mysql', host: process.env.PELMAR_MY_HOST,
                port: Number(process.env.PELMAR_MY_PORT), username: process.env.PELMAR_MY_USER, database: 'mysql' },
      password: process.env.PELMAR_MY_PASSWORD },
    { config: { ...gray, id: 'bt-pg', name: 'BT Postgres', engine: 'postgres', host: process.env.PELMAR_PG_HOST,
                port: Number(process.env.PELMAR_PG_PORT), username: process.env.PELMAR_PG_USER, database: scenarioDatabase() },
      password: process.env.PELMAR_PG_PASSWORD },
  ];

  async function backUpFromPalette() {
    await fromPalette(driver, 'back up', 'Back up database');
    await find(driver, '[data-testid="backup-modal"]');
  }
  async function closeDialog() {
    await click(driver, '.modal-foot .btn:not(.btn-primary):not(.btn-danger)');
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="backup-modal"]'))).length === 0,
                      kStepMs, 'the backup dialog stayed open');
  }
  async function open(name, id) {
    await click(driver, '.rail-add');
    await openSavedConnection(driver, name);
    await find(driver, `.rail-item.active[data-conn="${id}"]`);
  }

  const steps = {
    async saveConnections() {
      await saveProfiles(driver, profiles);
      await openSavedConnection(driver, 'BT Shop');
      await find(driver, '.rail-item.active[data-conn="bt-ms"]');
    },
    async sqlServerScriptsBackupDatabaseIntoAQueryTab() {
      await backUpFromPalette();
      await waitForText(driver, '[data-testid="backup-tool"]', /SQL Server writes backups on the server/,
                        'the SQL Server note');
      check((await driver.findElements(By.css('#backup-start'))).length === 0, 'a tool backup is offered');
      await shot(driver, '01-sqlserver-backup-dialog');
      await click(driver, '#backup-script');
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="backup-modal"]'))).length === 0,
                        kStepMs, 'the dialog stayed open');
      const editor = await find(driver, '.query-editor .cm-content');
      await driver.wait(async () => /BACKUP DATABASE \[shop\]/.test(await editor.getText()), kStepMs,
                        'the script is not in the editor');
      const script = await editor.getText();
      check(script.includes("TO DISK = N'shop.bak'") && script.includes('WITH COPY_ONLY, INIT, CHECKSUM, STATS = 10;'),
            `the script:\n${script}`);
      const tab = await driver.executeScript(
        'return [...document.querySelectorAll(".strip-tab, [role=tab]")].map((entry) => entry.textContent.trim())');
      check(tab.some((title) => title.includes('BACKUP DATABASE')), `tab titles: ${JSON.stringify(tab)}`);
      await shot(driver, '02-sqlserver-script-tab');
    },
    async aMissingToolIsNamed() {
      await open('BT Maria', 'bt-maria');
      await backUpFromPalette();
      const notice = await waitForText(driver, '[data-testid="backup-unavailable"]', /mysqldump/, 'the missing tool');
      check(notice === "mysqldump wasn't found on this computer (looked in PATH and the usual install folders). " +
                       'Install the MySQL client tools.', `notice: ${notice}`);
      check(!(await (await find(driver, '#backup-start')).isEnabled()), 'the backup button is enabled without a tool');
      await shot(driver, '03-mysqldump-missing');
      await closeDialog();
    },
    async pgDumpIsFoundInItsInstallFolder() {
      await open('BT Postgres', 'bt-pg');
      await backUpFromPalette();
      const line = await waitForText(driver, '[data-testid="backup-tool"]', /pg_dump/, 'the pg_dump line');
      check(/ · \/usr\/lib\/postgresql\/\d+\/bin\/pg_dump$/.test(line), `tool line: ${line}`);
      check((await driver.findElements(By.css('[data-testid="backup-unavailable"]'))).length === 0,
            'a notice beside a found tool');
      await shot(driver, '04-pg-dump-from-install-folder');
      await closeDialog();
    },
  };
  try {
    await runSteps(driver, steps);
  } finally {
    rmSync(kEmptyPath, { recursive: true, force: true });
  }
}

await runWindowTest(scenario, { env: { PATH: kEmptyPath } });
