// End-to-end check of the compare and copy dialogs in the real window: a PostgreSQL table is compared from the
// sidebar's table menu with its copy on a production connection (rows only in the source, only in the target, and
// changed), the differences and the sync script are read, the script is applied through the type-to-confirm
// dialog and the tables then compare equal; a long compare is cancelled; a query's result is copied from its
// Export menu into a new MariaDB table under a type rule of the user's, which the mariadb client reads back,
// and the table is then upserted onto that copy from the sidebar's menu; a long copy into a new table is cancelled
// in its dialog, and the table it had created is gone again.
//
//   node tests/e2e/datasync.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/datasync
import { By } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  openSavedConnection,
  postToHost,
  replaceSql,
  rootKind,
  runKeyUntil,
  runSteps,
  runWindowTest,
  shot,
  shotAtMinimumSize,
  sleep,
  textOf,
  typeInto,
  waitForText,
  mariadbSql as mariadb,
  pgSqlIn as psql,
} from './harness.mjs';

const kSuffix = String(process.pid);
const kDev = `e2e_ds_dev_${kSuffix}`;
const kLive = `e2e_ds_live_${kSuffix}`;
const kMyDatabase = `e2e_ds_my_${kSuffix}`;
const kBigRows = 1000000;
const kPetsQuery = 'SELECT id, name, weight FROM pets ORDER BY id';

async function scenario({ driver }) {
  for (const database of [kDev, kLive]) {
    psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    psql('postgres', `CREATE DATABASE ${database}`);
    psql(database, 'CREATE TABLE pets (id int PRIMARY KEY, name text, weight numeric(6,2)); ' +
                   'CREATE TABLE big (id int PRIMARY KEY, label text); ' +
                   `INSERT INTO big SELECT g, md5(g::text) FROM generate_series(1, ${kBigRows}) g`);
  }
  psql(kDev, "INSERT INTO pets VALUES (1, 'Rex', 12.50), (2, 'Mia', 4.20), (3, 'Zoë', NULL), (4, 'Bo', 7.00), " +
             "(5, 'Ivy', 3.30)");
  psql(kLive, "INSERT INTO pets VALUES (1, 'Rex', 12.50), (2, 'Mia', 4.25), (3, 'Zoe', NULL), (4, 'Bo', 7.00), " +
              "(6, 'Old', 1.00)");
  mariadb(`DROP DATABASE IF EXISTS ${kMyDatabase}; CREATE DATABASE ${kMyDatabase}`);

  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               username: process.env.PELMAR_PG_USER };
  const base = { color: 'gray', isProduction: false, ssh: null, engine: 'postgres', ...pg };
  const profiles = [
    { config: { ...base, id: 'ds-dev', name: 'DS Dev', database: kDev } },
    { config: { ...base, id: 'ds-live', name: 'DS Live', database: kLive, color: 'red', isProduction: true } },
    { config: { color: 'gray', isProduction: false, ssh: null, id: 'ds-maria', name: 'DS Maria', engine: 'mysql',
                host: process.env.PELMAR_MY_HOST, port: Number(process.env.PELMAR_MY_PORT),
                username: process.env.PELMAR_MY_USER, database: kMyDatabase },
      password: process.env.PELMAR_MY_PASSWORD },
  ];

  async function choose(selectCss, value) {
    await find(driver, `${selectCss} option[value="${value}"]`);
    await driver.executeScript(
      'const select = document.querySelector(arguments[0]); select.value = arguments[1];' +
      'select.dispatchEvent(new Event("change"));', selectCss, value);
  }
  // Keys typed with shift arrive without it in this Xvfb's WebKit: a text that needs one is set as typed.
  async function setValue(css, value) {
    await find(driver, css);
    await driver.executeScript('const field = document.querySelector(arguments[0]); field.value = arguments[1];' +
                               'field.dispatchEvent(new Event("input"));', css, value);
  }
  const targetType = (column) => driver.executeScript(
    'const row = [...document.querySelectorAll(\'[data-testid="copy-columns"] tbody tr\')]' +
    '.find((line) => line.querySelector("input.cell-input").value === arguments[0]);' +
    'return row.querySelectorAll("input.cell-input")[1].value', column);
  const selected = (css) => driver.executeScript('return document.querySelector(arguments[0]).value', css);
  async function openAnother(name, id) {
    await click(driver, '.rail-add');
    await openSavedConnection(driver, name);
    await find(driver, `.rail-item.active[data-conn="${id}"]`);
  }
  const readCards = () => driver.executeScript(`
    return [...document.querySelectorAll('[data-testid="jobs-tray"] .job-card')].map((card) => ({
      kind: card.dataset.kind, status: card.dataset.status,
      label: card.querySelector('.job-label').textContent.trim() }));`);
  async function trayCard(kind, status) {
    let cards = [];
    await driver.wait(async () => (cards = await readCards()).some((card) => card.kind === kind && card.status === status),
                      kStepMs).catch(() => { throw new Error(`no ${status} ${kind} card: ${JSON.stringify(cards)}`); });
    return cards.find((card) => card.kind === kind && card.status === status);
  }
  async function closeModal(testId) {
    await driver.executeScript(
      'const modal = document.querySelector(arguments[0]).closest(".modal-panel");' +
      '[...modal.querySelectorAll(".modal-foot .btn")].find((button) => /^(Close|Done|Cancel)$/.test(button.textContent.trim())).click();',
      `[data-testid="${testId}"]`);
    await driver.wait(async () => (await driver.findElements(By.css(`[data-testid="${testId}"]`))).length === 0,
                      kStepMs, `${testId} stayed open`);
  }
  const pets = (database) => psql(database, 'SELECT id, name, weight FROM pets ORDER BY id');

  const steps = {
    async openConnections() {
      await rootKind(driver, 'main');
      for (const profile of profiles) {
        const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection',
          args: { password: process.env.PELMAR_PG_PASSWORD, ...profile, sshSecret: null } });
        check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
      }
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await openSavedConnection(driver, 'DS Dev');
      await find(driver, '.table-row[data-table="public.pets"]');
      await openAnother('DS Live', 'ds-live');
      await openAnother('DS Maria', 'ds-maria');
      await click(driver, '.rail-item[data-conn="ds-dev"]');
      await find(driver, '.rail-item.active[data-conn="ds-dev"]');
      await find(driver, '.table-row[data-table="public.pets"]');
    },
    async compareFromTheTableMenu() {
      const row = await find(driver, '.table-row[data-table="public.pets"]');
      await driver.actions().contextClick(row).perform();
      await shot(driver, '01-table-menu');
      await click(driver, '.table-menu [data-action="compare-data"]');
      await find(driver, '[data-testid="compare-modal"]');
      check(await selected('#compare-source-table') === 'public.pets', 'the source table is not the one clicked');
      await choose('#compare-target-conn', 'ds-live');
      await driver.wait(async () => (await selected('#compare-target-table')) === 'public.pets', kStepMs,
                        'the target table was not matched by name');
      await shot(driver, '02-compare-form');
      await click(driver, '#compare-run');
      const summary = await waitForText(driver, '[data-testid="compare-summary"]', /only in/, 'the summary');
      check(summary === '⚠ 1 only in the source · 1 only in the target · 2 different (0/1 chunks matched)',
            `summary: ${summary}`);
      const facts = await textOf(driver, '[data-testid="compare-facts"]');
      check(/^5 rows in the source · 5 in the target · compared on id · \d+\.\d s$/.test(facts), `facts: ${facts}`);
      const cells = await driver.executeScript(
        'return [...document.querySelectorAll(\'[data-testid="compare-rows"] tbody tr\')]' +
        '.map((row) => [...row.cells].map((cell) => cell.textContent.trim()).join("|"))');
      check(JSON.stringify(cells) === JSON.stringify(['source|2|Mia|4.20', 'target|2|Mia|4.25',
                                                      'source|3|Zoë|NULL', 'target|3|Zoe|NULL']),
            `different rows: ${JSON.stringify(cells)}`);
      const script = await textOf(driver, '[data-testid="compare-script"]');
      check(/INSERT INTO/.test(script) && /UPDATE/.test(script) && /DELETE FROM/.test(script),
            `the sync script lacks a kind of statement:\n${script}`);
      check((await driver.findElements(By.css('[data-action="open-script"]'))).length === 0,
            'Open in query tab is offered for a target that is not the active connection');
      await shot(driver, '03-compare-differences');
      await click(driver, '[data-list="target"]');
      await waitForText(driver, '[data-testid="compare-rows"] tbody', /6\s*Old/, 'the row only in the target');
      await shot(driver, '04-only-in-target');
    },
    async applyTheSyncWithTheProductionName() {
      await click(driver, '[data-action="apply-script"]');
      const confirm = await find(driver, '#danger-field');
      const message = await textOf(driver, '.modal-message');
      check(message.startsWith('Run the sync script (4 statements, one transaction) on “DS Live”, table public.pets?'),
            `apply question: ${message}`);
      const apply = await driver.findElement(By.xpath('//footer[.//*[normalize-space()="Apply"]]//button[normalize-space()="Apply"]'));
      check(!(await apply.isEnabled()), 'Apply is enabled before the name is typed');
      // The name arrives in lower case (see setValue), which the dialog must refuse; then it is set as typed.
      await typeInto(driver, '#danger-field', 'DS Live');
      check(!(await apply.isEnabled()), 'Apply is enabled for a name in the wrong case');
      await setValue('#danger-field', 'DS Live');
      check((await confirm.getAttribute('value')) === 'DS Live', `typed ${await confirm.getAttribute('value')}`);
      await shot(driver, '06-production-confirmation');
      await apply.click();
      const again = await waitForText(driver, '[data-testid="compare-summary"]', /Identical/, 'the compare after the sync');
      check(again === '✓ Identical: 5 rows, every chunk matched.', `summary after the sync: ${again}`);
      check(pets(kLive) === pets(kDev), `the target differs after the sync:\n${pets(kLive)}`);
      await waitForText(driver, '.toast', /Synced public\.pets: 1 inserted, 2 updated, 1 deleted/, 'the sync toast');
      await shot(driver, '07-synced-and-identical');
      await shotAtMinimumSize(driver, '05-compare-minimum-size');
    },
    async cancelALongCompare() {
      await choose('#compare-source-table', 'public.big');
      await choose('#compare-target-table', 'public.big');
      await typeInto(driver, '#compare-chunk', '100');
      await click(driver, '#compare-run');
      await click(driver, '[data-action="compare-cancel"]');
      await shot(driver, '08-compare-cancelling');
      await waitForText(driver, '[data-testid="compare-error"]', /^Cancelled\./, 'the cancelled compare');
      check((await driver.findElements(By.css('[data-testid="compare-summary"]'))).length === 0,
            'a cancelled compare shows a result');
      const card = await trayCard('compare', 'cancelled');
      check(card.label === 'Compare big ↔ big', `tray label: ${card.label}`);
      await shot(driver, '09-compare-cancelled');
      await closeModal('compare-modal');
    },
    async copyATableIntoANewMariaDbTable() {
      const row = await find(driver, '.table-row[data-table="public.pets"]');
      await driver.actions().contextClick(row).perform();
      await click(driver, '.table-menu [data-action="copy-to-connection"]');
      await find(driver, '[data-testid="copy-modal"]');
      check((await textOf(driver, '#copy-title')) === 'Copy public.pets · from DS Dev', 'copy dialog title');
      await waitForText(driver, '[data-testid="copy-reason"]', /Choose the target connection\./, 'the first reason');
      await choose('#copy-target', 'ds-maria');
      await find(driver, '[data-testid="copy-columns"]');
      // A table's declared precision carries over; its text column takes the user's rule.
      check(await targetType('weight') === 'decimal(6,2)', `weight planned as ${await targetType('weight')}`);
      const plannedName = await targetType('name');
      check(plannedName !== 'varchar(40)', `name planned as ${plannedName} before any rule`);
      await click(driver, '[data-action="type-rules"]');
      await waitForText(driver, '[data-testid="type-rules"] .hint', /win over the built-in type map/, 'the rules note');
      await click(driver, '[data-testid="type-rules"] .rule-actions .btn');
      await typeInto(driver, '[data-testid="type-rule"] input[placeholder="source type"]', 'text');
      await setValue('[data-testid="type-rule"] input[placeholder="target type"]', 'varchar(40)');
      await choose('[data-testid="type-rule"] select[aria-label="To engine"]', 'mysql');
      await shot(driver, '10-type-rule');
      await click(driver, '[data-action="save-rules"]');
      await waitForText(driver, '[data-testid="type-rules-message"]', /^Saved\. New plans use them\.$/, 'the saved note');
      await driver.wait(async () => (await targetType('name')) === 'varchar(40)', kStepMs,
                        'the plan read again did not take the rule');
      await typeInto(driver, '#copy-table-name', 'petscopy');
      // The table's own key is planned as the new table's; a user ticks it only when it is not.
      await driver.executeScript('const box = document.querySelectorAll(\'[data-testid="copy-columns"] input[aria-label="Key"]\')[0];' +
                                 'if (!box.checked) box.click();');
      await shot(driver, '11-copy-new-table');
      await shotAtMinimumSize(driver, '12-copy-minimum-size');
      await click(driver, '#copy-start');
      const done = await waitForText(driver, '[data-testid="copy-done"]', /Copied/, 'the copy summary');
      check(/^✓ Copied 5 rows into \S*petscopy \(new table\) in \d+\.\d s · \S/.test(done), `copy summary: ${done}`);
      await sleep(500);  // WebKit's screenshot lags behind a dialog that changed this fast
      await shot(driver, '13-copy-done');
      const copied = mariadb(`SELECT id, name, weight FROM ${kMyDatabase}.petscopy ORDER BY id`)
        .split('\n').map((line) => line.split('\t').map((cell) => (cell === 'NULL' ? '' : cell)).join('|'));
      check(JSON.stringify(copied) === JSON.stringify(pets(kDev).split('\n')),
            `MariaDB holds other rows:\n${copied.join('\n')}\nPostgreSQL:\n${pets(kDev)}`);
      const key = mariadb(`SELECT column_name FROM information_schema.key_column_usage WHERE table_schema = '${kMyDatabase}' ` +
                          "AND table_name = 'petscopy' AND constraint_name = 'PRIMARY'");
      check(key === 'id', `the new table's key: ${key}`);
      const types = mariadb(`SELECT column_type FROM information_schema.columns WHERE table_schema = '${kMyDatabase}' ` +
                            "AND table_name = 'petscopy' ORDER BY ordinal_position").split('\n').join(',');
      check(types === 'int(11),varchar(40),decimal(6,2)', `the new table's types: ${types}`);
      await closeModal('copy-modal');
      await trayCard('copy', 'done');
      await shot(driver, '14-copy-in-tray');
    },
    async upsertAQueryResultIntoTheExistingCopy() {
      psql(kDev, "UPDATE pets SET name = 'Rexy' WHERE id = 1; INSERT INTO pets VALUES (7, 'New', 2.00)");
      await click(driver, '.strip-new');
      await replaceSql(driver, kPetsQuery);
      await runKeyUntil(driver, 'done', kPetsQuery);
      await click(driver, '[data-testid="result-actions"]');
      await click(driver, '[data-testid="result-actions-menu"] [data-action="copy-to-connection"]');
      await find(driver, '[data-testid="copy-modal"]');
      check((await textOf(driver, '#copy-title')) === 'Copy query result · from DS Dev', 'copy dialog title');
      await choose('#copy-target', 'ds-maria');
      await click(driver, '[data-kind="existing"]');
      const copyTable = await driver.wait(async () => driver.executeScript(
        'return [...document.querySelectorAll("#copy-existing-table option")].map((option) => option.value)' +
        '.find((value) => value === "petscopy" || value.endsWith(".petscopy"))'), kStepMs, 'petscopy is not listed');
      await choose('#copy-existing-table', copyTable);
      await find(driver, '[data-testid="copy-mapping"]');
      const mapped = await driver.executeScript(
        'return [...document.querySelectorAll(\'[data-testid="copy-mapping"] select\')].map((select) => select.value)');
      check(JSON.stringify(mapped) === '["id","name","weight"]', `mapped by name: ${JSON.stringify(mapped)}`);
      await driver.executeScript('document.querySelector(\'input[name="copy-mode"][value="upsert"]\').click()');
      const keyBox = await find(driver, '[data-testid="copy-keys"] input[data-key="id"]');
      check(await keyBox.isSelected(), 'the upsert does not match on the primary key');
      await shot(driver, '15-copy-upsert');
      await click(driver, '#copy-start');
      const done = await waitForText(driver, '[data-testid="copy-done"]', /Copied/, 'the upsert summary');
      check(/^✓ Copied 6 rows into \S*petscopy in /.test(done), `upsert summary: ${done}`);
      const copied = mariadb(`SELECT id, name FROM ${kMyDatabase}.petscopy ORDER BY id`).replaceAll('\t', '|');
      check(copied === '1|Rexy\n2|Mia\n3|Zoë\n4|Bo\n5|Ivy\n7|New', `after the upsert:\n${copied}`);
      await closeModal('copy-modal');
    },
    async cancelALongCopy() {
      const row = await find(driver, '.table-row[data-table="public.big"]');
      await driver.actions().contextClick(row).perform();
      await click(driver, '.table-menu [data-action="copy-to-connection"]');
      check((await textOf(driver, '#copy-title')) === 'Copy public.big · from DS Dev', 'copy dialog title');
      await choose('#copy-target', 'ds-dev');
      await find(driver, '[data-testid="copy-columns"]');
      await typeInto(driver, '#copy-table-name', 'bigcopy');
      await click(driver, '#copy-start');
      await find(driver, '[data-action="copy-cancel"]');
      // Cancelled once the new table exists, so that the cancel has a table to drop.
      const exists = () => psql(kDev, "SELECT to_regclass('public.bigcopy') IS NOT NULL") === 't';
      await driver.wait(async () => exists(), kStepMs, 'the new table was never created');
      await shot(driver, '16-copy-running');
      await click(driver, '[data-action="copy-cancel"]');
      const error = await waitForText(driver, '[data-testid="copy-error"]', /Cancelled/, 'the cancelled copy');
      check(/^Cancelled\./.test(error), `the cancelled copy says: ${error}`);
      check((await driver.findElements(By.css('[data-testid="copy-done"]'))).length === 0,
            'a cancelled copy shows a summary');
      const card = await trayCard('copy', 'cancelled');
      check(card.label === 'Copy public.big → bigcopy (DS Dev)', `tray label: ${card.label}`);
      await shot(driver, '17-copy-cancelled');
      await driver.wait(async () => !exists(), kStepMs, 'the table the cancelled copy created is still there');
      await closeModal('copy-modal');
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
