// End-to-end check of the Schema diff and Roles views in the real window: two PostgreSQL databases compared
// (the target a production profile), items and whole tables selected, risks previewed with a count, the
// migration saved to the query library, its failing step rolled back, then applied through the type-to-confirm
// dialog until the schemas match,
// a baseline saved and compared with, the script opened in a query tab; then who can write to a table, a
// principal's grants, a GRANT script in a query tab, who can write to a MariaDB table, and the SQLite note.
//
//   node tests/e2e/migrate.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/migrate
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';

import {
  answerOpenDialog,
  answerSaveDialog,
  check,
  checkThemedControls,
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
const kSource = `e2e_mig_src_${kSuffix}`;
const kTarget = `e2e_mig_dst_${kSuffix}`;
const kRole = `e2e_mig_clerk_${kSuffix}`;
const kMyDatabase = `e2e_mig_my_${kSuffix}`;
const kMyUser = `e2e_mig_writer_${kSuffix}`;

async function scenario({ driver, work }) {
  for (const database of [kSource, kTarget]) psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
  psql('postgres', `DROP ROLE IF EXISTS ${kRole}`);
  psql('postgres', `CREATE DATABASE ${kSource}`);
  psql('postgres', `CREATE DATABASE ${kTarget}`);
  psql('postgres', `CREATE ROLE ${kRole} NOLOGIN`);
  psql(kSource, 'CREATE TABLE customers (id int PRIMARY KEY, email text NOT NULL); ' +
                'CREATE TABLE orders (id int PRIMARY KEY, customer_id int REFERENCES customers (id), total numeric); ' +
                'CREATE INDEX orders_customer ON orders (customer_id)');
  psql(kTarget, 'CREATE TABLE customers (id int PRIMARY KEY, email text); ' +
                "INSERT INTO customers VALUES (1, 'a@example.com'), (2, NULL), (3, NULL); " +
                `GRANT INSERT, UPDATE ON customers TO ${kRole}`);
  mariadb(`DROP DATABASE IF EXISTS ${kMyDatabase}; DROP USER IF EXISTS '${kMyUser}'@'%'; ` +
          `CREATE DATABASE ${kMyDatabase}; CREATE TABLE ${kMyDatabase}.items (id int PRIMARY KEY); ` +
          `CREATE USER '${kMyUser}'@'%'; GRANT INSERT, DELETE ON ${kMyDatabase}.items TO '${kMyUser}'@'%'`);
  const sqliteFile = join(work, 'notes.sqlite');
  execFileSync('sqlite3', [sqliteFile, 'CREATE TABLE notes (id INTEGER PRIMARY KEY)']);

  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               username: process.env.PELMAR_PG_USER };
  const base = { color: 'gray', isProduction: false, ssh: null, engine: 'postgres', ...pg };
  const profiles = [
    { config: { ...base, id: 'mig-src', name: 'Mig Source', database: kSource } },
    { config: { ...base, id: 'mig-dst', name: 'Mig Target', database: kTarget, color: 'red', isProduction: true } },
    { config: { color: 'gray', isProduction: false, ssh: null, id: 'mig-maria', name: 'Mig Maria', engine: 'mysql',
                host: process.env.PELMAR_MY_HOST, port: Number(process.env.PELMAR_MY_PORT),
                username: process.env.PELMAR_MY_USER, database: kMyDatabase },
      password: process.env.PELMAR_MY_PASSWORD },
    { config: { color: 'gray', isProduction: false, ssh: null, id: 'mig-lite', name: 'Mig Notes', engine: 'sqlite',
                database: sqliteFile } },
  ];
  const baseline = join(work, 'target.baseline.json');
  const editor = () => find(driver, '.query-editor .cm-content');

  async function choose(selectCss, value) {
    await driver.executeScript(
      'const select = document.querySelector(arguments[0]); select.value = arguments[1];' +
      'select.dispatchEvent(new Event("change"));', selectCss, value);
  }

  async function openAnother(name) {
    await click(driver, '.rail-add');
    await openSavedConnection(driver, name);
    await find(driver, `.rail-item.active[data-conn="${profiles.find((p) => p.config.name === name).config.id}"]`);
  }

  const steps = {
    async openConnections() {
      await rootKind(driver, 'main');
      for (const profile of profiles) {
        const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection',
          args: { password: profile.config.engine === 'sqlite' ? null : process.env.PELMAR_PG_PASSWORD, ...profile,
                  sshSecret: null } });
        check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
      }
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await openSavedConnection(driver, 'Mig Source');
      await find(driver, '.table-row[data-table="public.orders"]');
      await openAnother('Mig Target');
    },
    async compareFromThePalette() {
      await fromPalette(driver, 'schema diff', 'Schema diff');
      await find(driver, '[data-testid="schema-diff"]');
      await choose('[data-testid="diff-source"]', 'mig-src');
      await choose('[data-testid="diff-target"]', 'mig-dst');
      await click(driver, '[data-action="compare"]');
      await waitForText(driver, '[data-testid="diff-changes"]', /orders/, 'the changes');
      await waitForText(driver, '[data-testid="diff-script"]', /CREATE TABLE/, 'the migration script');
      await shot(driver, '01-compared');
    },
    async selectItemsAndTables() {
      const table = '[data-testid="diff-changes"] input[data-table="orders"]';
      await click(driver, table);
      await driver.wait(async () => !(await (await find(driver, table)).isSelected()), kStepMs, 'orders stayed selected');
      await waitForText(driver, '[data-testid="diff-script"]', /customers/, 'the script of the rest');
      check(!(await (await find(driver, '[data-testid="diff-script"]')).getText()).includes('CREATE TABLE orders'),
            'the unselected table is still in the script');
      await click(driver, table);
      await waitForText(driver, '[data-testid="diff-script"]', /CREATE TABLE[^\n]*orders/, 'orders back in the script');
      await checkThemedControls(driver, 'the schema diff');
      await shot(driver, '02-selected');
    },
    async previewRisks() {
      await click(driver, '[data-action="preview-risks"]');
      const panel = await waitForText(driver, '[data-testid="risk-panel"]', /counts read from the target/, 'risks');
      await waitForText(driver, '[data-testid="risk-count"]', /^2 /, 'the NULL count');
      check(/nothing was run/.test(panel), `risk panel: ${panel}`);
      await shot(driver, '03-risks');
    },
    async saveAsMigration() {
      await click(driver, '[data-action="save-migration"]');
      const field = await find(driver, '#prompt-field');
      check((await field.getAttribute('value')) === 'create orders', 'the proposed description');
      await typeInto(driver, '#prompt-field', 'Add orders!');
      await field.sendKeys(Key.ENTER);
      await waitForText(driver, '.toast-message', /migrations\/V\d{12}__add_orders\.sql and its \.down\.sql/,
                        'the saved migration');
      await shot(driver, '04-saved-migration');
    },
    async failingStepRollsBack() {
      await click(driver, '[data-action="apply"]');
      await waitForText(driver, '#danger-title', /Migrate a PRODUCTION database/, 'the production dialog');
      await typeInto(driver, '#danger-field', 'Mig Target');
      await shot(driver, '05-confirm');
      await (await find(driver, '#danger-field')).sendKeys(Key.ENTER);
      await waitForText(driver, '[data-testid="diff-error"]',
                        /^Step 3 of 4 failed — everything was rolled back, nothing changed: .*null values/,
                        'the rolled-back step');
      check(psql(kTarget, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'orders'") === '0',
            'the failed migration left orders behind');
      await shot(driver, '06-rolled-back');
    },
    async applyThroughTheTypeToConfirmDialog() {
      psql(kTarget, "UPDATE customers SET email = 'none@example.com' WHERE email IS NULL");
      await click(driver, '[data-action="compare"]');
      // The new comparison drops the risk report; its own script brings the new token.
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="risk-panel"]'))).length === 0,
                        kStepMs, 'the comparison did not come back');
      await click(driver, '[data-action="apply"]');
      await typeInto(driver, '#danger-field', 'Mig Target');
      await (await find(driver, '#danger-field')).sendKeys(Key.ENTER);
      await waitForText(driver, '[data-testid="diff-counts"]', /schemas already match/, 'the new comparison');
      check(psql(kTarget, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'orders'") === '1',
            'orders was not made on the target');
      await shot(driver, '07-applied');
    },
    async saveABaselineAndCompareWithIt() {
      await click(driver, '[data-action="save-baseline"]');
      await answerSaveDialog('Save schema baseline', baseline);
      await waitForText(driver, '.toast-message', /as a baseline/, 'the saved baseline');
      await choose('[data-testid="diff-source"]', '__baseline__');
      await answerOpenDialog('Open a schema baseline', baseline);
      await driver.wait(async () => driver.executeScript(
        'const select = document.querySelector(\'[data-testid="diff-source"]\');' +
        'return (select?.options[select.selectedIndex]?.textContent ?? "").includes("baseline “Mig Source”");'),
                        kStepMs, 'the baseline did not load');
      psql(kTarget, 'ALTER TABLE customers ADD COLUMN phone text');
      await click(driver, '[data-action="compare"]');
      await waitForText(driver, '[data-testid="diff-changes"]', /phone/, 'the change against the baseline');
      await shot(driver, '08-baseline-compared');
    },
    async openTheScriptInAQueryTab() {
      await click(driver, '[data-action="open-script"]');
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="schema-diff"]'))).length === 0,
                        kStepMs, 'the view stayed open');
      await driver.wait(async () => /Pelmar schema migration/.test(await (await editor()).getText()), kStepMs,
                        'the script is not in the editor');
      await shot(driver, '09-script-tab');
    },
    async sidebarOpensSchemaDiff() {
      await click(driver, '[data-action="connection-menu"]');
      await click(driver, '[data-action="sidebar-schema-diff"]');
      await find(driver, '[data-testid="schema-diff"]');
      await (await find(driver, '[data-action="compare"]')).sendKeys(Key.ESCAPE);
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="schema-diff"]'))).length === 0,
                        kStepMs, 'Escape did not close the view');
    },
    async rolesWhoCanWrite() {
      await fromPalette(driver, 'roles', 'Roles and grants');
      await find(driver, '[data-testid="roles-view"]');
      await choose('[data-testid="roles-table"]', 'public.customers');
      const answer = await waitForText(driver, '[data-testid="roles-answer"]', /can write to/, 'the answer line');
      check(/role|Nobody/.test(answer), answer);
      await find(driver, `[data-testid="roles-view"] button[data-principal="${kRole}"]`);
      await checkThemedControls(driver, 'the roles view');
      await shot(driver, '10-roles-table');
      await click(driver, `[data-testid="roles-view"] button[data-principal="${kRole}"]`);
      await waitForText(driver, '[data-testid="roles-principal"]', /INSERT/, "the principal's grants");
      await shot(driver, '11-roles-principal');
    },
    async rolesGrantScript() {
      await click(driver, '[data-testid="roles-view"] .tab');
      await click(driver, '[data-action="script-toggle"]');
      // The privileges are one group bound to a list: ticking INSERT adds it beside the SELECT ticked already.
      await (await driver.findElement(By.xpath(
        '//*[@data-testid="roles-script"]//label[span[normalize-space()="INSERT"]]/span'))).click();
      await choose('[data-testid="roles-script-principal"]', kRole);
      await checkThemedControls(driver, 'the GRANT script choices');
      await shot(driver, '11a-grant-script-choices');
      // The theme's selects fill their line; here each sits on the line of its words.
      const lines = await driver.executeScript(`
        const top = (element) => Math.round(element.getBoundingClientRect().top + element.offsetHeight / 2);
        const question = document.querySelector('.question');
        const script = document.querySelector('[data-testid="roles-script"]');
        return {
          question: [...question.querySelectorAll('.select')].map(top),
          action: top(script.querySelector('.select')) === top(script.querySelector('.roles-check')),
          principal: top(script.querySelector('[data-testid="roles-script-principal"]'))
            === top(script.querySelector('[data-action="script-open"]')),
        };`);
      check(new Set(lines.question).size === 1 && lines.action && lines.principal,
            `the roles selects left their lines: ${JSON.stringify(lines)}`);
      await click(driver, '[data-action="script-open"]');
      await driver.wait(async () => driver.executeScript(
        'return [...document.querySelectorAll(".query-editor .cm-content")]' +
        '.some((content) => /GRANT SELECT, INSERT ON/.test(content.textContent))'), kStepMs,
                        'the GRANT of SELECT and INSERT is not in an editor');
      await shot(driver, '12-grant-tab');
    },
    async rolesOnMariaDb() {
      await openAnother('Mig Maria');
      await find(driver, '.table-row[data-table$="items"]');
      await fromPalette(driver, 'roles', 'Roles and grants');
      await find(driver, '[data-testid="roles-view"]');
      await driver.executeScript(
        'const select = document.querySelector(\'[data-testid="roles-table"]\');' +
        'select.value = [...select.options].find((option) => option.value.endsWith(".items")).value;' +
        'select.dispatchEvent(new Event("change"));');
      const answer = await waitForText(driver, '[data-testid="roles-answer"]', /can write to/, 'the MariaDB answer');
      check(/items/.test(answer), answer);
      await find(driver, `[data-testid="roles-view"] button[data-principal^="${kMyUser}"]`);
      await shot(driver, '13-roles-mariadb');
      await (await find(driver, '[data-action="script-toggle"]')).sendKeys(Key.ESCAPE);
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="roles-view"]'))).length === 0,
                        kStepMs, 'Escape did not close the roles view');
    },
    async sqliteNote() {
      await openAnother('Mig Notes');
      await fromPalette(driver, 'roles', 'Roles and grants');
      await waitForText(driver, '[data-testid="roles-note"]', /SQLite has no users, roles or grants/, 'the note');
      await shot(driver, '14-sqlite-note');
    },
  };
  try {
    await runSteps(driver, steps);
  } finally {
    for (const database of [kSource, kTarget]) psql('postgres', `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    psql('postgres', `DROP ROLE IF EXISTS ${kRole}`);
    mariadb(`DROP DATABASE IF EXISTS ${kMyDatabase}; DROP USER IF EXISTS '${kMyUser}'@'%'`);
  }
}

await runWindowTest(scenario);
