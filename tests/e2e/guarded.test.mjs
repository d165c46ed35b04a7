// End-to-end check of the assistant's guarded run in the real window: the project's fake agent program calls
// propose_sql through the real tool server, and the user runs the proposals from the chat. On a production
// PostgreSQL connection a three-step change runs to the decision after the typed-name confirmations and is
// committed, a change whose count differs is rolled back, and closing the dialog while the transaction waits rolls
// it back; psql then shows the committed rows and no session left idle in a transaction. On MariaDB a DDL step
// waits for the acknowledgement box, and a read-only connection refuses to start.
//
//   node tests/e2e/guarded.test.mjs --binary build/pelmar --fake-agent build/tests/fake_agent/fake_agent \
//        --artifacts build/e2e-artifacts/guarded
import { By, Key, until } from 'selenium-webdriver';

import {
  check,
  click,
  fakeAgent,
  find,
  kStepMs,
  mariadbSql,
  openSavedConnection,
  pgSql,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  shot,
  sleep,
  testPostgres,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

// The fake agent reads its scenario at each run: each message gets the proposals written here before it is sent.
const agent = fakeAgent('guarded');
function proposeInNextTurn(proposals) {
  agent.play({
    version: '2.1.0 (Claude Code)',
    auth: { loggedIn: true, authMethod: 'claude.ai', subscriptionType: 'max', email: 'e2e@example.com' },
    restricted: true,
    toolCalls: proposals.map((args, index) => ({ name: 'propose_sql', arguments: args, id: `tu-${index + 1}` })),
    lines: [{ type: 'result', subtype: 'success', result: 'Here is the change — run it guarded.' }],
  });
}
// The program's check of the agent (version, sign-in) reads it too, before any message.
proposeInNextTurn([]);

const pg = testPostgres();
const kTable = 'public.e2e_guarded_orders';
const kProd = 'GR Prod';
const kMyDatabase = 'e2e_guarded';
const kMaria = 'GR Maria';
const kMariaReadOnly = 'GR Maria RO';
const my = { host: process.env.PELMAR_MY_HOST, port: Number(process.env.PELMAR_MY_PORT), username: process.env.PELMAR_MY_USER };

const kCommitted = {
  title: 'Close and purge old orders',
  explanation: 'Marks the three orders older than 30 days closed, then deletes the closed ones.',
  steps: [
    { title: 'Close old orders', sql: `UPDATE ${kTable} SET state = 'closed' WHERE age > 30`, expected_rows: 3 },
    { title: 'Delete closed orders', sql: `DELETE FROM ${kTable} WHERE state = 'closed'` },
  ],
  verify_sql: `SELECT count(*) AS orders_left FROM ${kTable}`,
};
const kCountDiffers = {
  title: 'Age every order',
  steps: [{ title: 'Age them', sql: `UPDATE ${kTable} SET age = age + 1 WHERE age < 100`, expected_rows: 3 }],
};
const kLeftOpen = {
  title: 'Keep the young orders',
  steps: [{ title: 'Mark kept', sql: `UPDATE ${kTable} SET state = 'kept' WHERE age < 30`, expected_rows: 2 }],
  verify_sql: `SELECT id, state FROM ${kTable} ORDER BY id`,
};

const idleInTransaction = () => pgSql(
  "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'Pelmar%' AND state LIKE 'idle in transaction%'");
const tableRows = () => pgSql(`SELECT id, state, age FROM ${kTable} ORDER BY id`);

async function scenario(context) {
  const driver = context.driver;
  const dialogPhase = () => driver.executeScript(
    'return document.querySelector("[data-test=guarded-run]")?.getAttribute("data-phase") ?? null');
  async function untilPhase(phase, what) {
    await driver.wait(async () => (await dialogPhase()) === phase, kStepMs, `${what}: the dialog never reached ${phase}`);
  }
  async function save(config, password) {
    const answer = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection',
                                              args: { config, password, sshSecret: null } });
    check(answer?.ok === true, `save_connection answered ${JSON.stringify(answer)}`);
  }
  async function ask(text, proposals) {
    proposeInNextTurn(proposals);
    const before = (await driver.findElements(By.css('[data-action="ai-run-guarded"]'))).length;
    const composer = await find(driver, '[data-test="ai-composer"]');
    await driver.wait(async () => composer.isEnabled(), kStepMs, 'the composer stayed disabled');
    await composer.sendKeys(text);
    await click(driver, '[data-action="ai-send"]');
    await driver.wait(async () => (await driver.findElements(By.css('[data-action="ai-run-guarded"]'))).length ===
                      before + proposals.length, kStepMs, 'the proposals did not arrive');
    await driver.wait(async () => (await driver.findElements(By.css('[data-test="ai-progress"]'))).length === 0,
                      kStepMs, 'the turn did not end');
  }
  async function openGuarded(index) {
    const buttons = await driver.findElements(By.css('[data-action="ai-run-guarded"]'));
    await buttons[index].click();
    await find(driver, '[data-test="guarded-run"]');
  }
  // The production rails ask for the connection's name before a step that writes.
  async function confirmStepByName(step) {
    const field = await find(driver, '#danger-field');
    const title = await driver.executeScript('return document.querySelector("#danger-title")?.textContent ?? ""');
    check(title === 'Write on PRODUCTION', `the confirmation's title: ${title}`);
    const message = await driver.executeScript(
      'return document.querySelector("#danger-field").closest(".modal-panel").querySelector(".modal-message").textContent');
    check(message.startsWith(`Step ${step}: Write on PRODUCTION:`) && message.endsWith(`This runs against “${kProd}”.`),
          `the confirmation's message: ${message}`);
    await field.sendKeys(kProd, Key.ENTER);
    // The next step's confirmation may follow at once, as a new field.
    await driver.wait(until.stalenessOf(field), kStepMs, 'the confirmation stayed open');
  }
  async function closeDialog() {
    await click(driver, '[data-action="guarded-close"]');
    await driver.wait(async () => (await dialogPhase()) === null, kStepMs, 'the dialog stayed open');
  }
  // The verify rows as text: cells joined by "|", rows by "/".
  const verifyRows = () => driver.executeScript(
    'return [...document.querySelectorAll("[data-test=guarded-verify] tr")]' +
    '.map((row) => [...row.children].map((cell) => cell.textContent.trim()).join("|")).join("/")');
  async function untilNoOpenTransaction(what) {
    await driver.wait(async () => idleInTransaction() === '0', kStepMs, `${what}: a session stayed idle in a transaction`);
  }

  const steps = {
    async setUp() {
      await rootKind(driver, 'main');
      pgSql(`DROP TABLE IF EXISTS ${kTable}; CREATE TABLE ${kTable} (id int PRIMARY KEY, state text, age int); ` +
            `INSERT INTO ${kTable} VALUES (1, 'open', 40), (2, 'open', 50), (3, 'open', 60), (4, 'open', 10), ` +
            "(5, 'open', 20)");
      mariadbSql(`DROP DATABASE IF EXISTS ${kMyDatabase}; CREATE DATABASE ${kMyDatabase}; ` +
                 `CREATE TABLE ${kMyDatabase}.items (id int PRIMARY KEY); INSERT INTO ${kMyDatabase}.items VALUES (1)`);
      await save({ id: 'gr-prod', name: kProd, engine: 'postgres', color: 'red', isProduction: true, ssh: null,
                   host: pg.host, port: Number(pg.port), username: pg.user, database: scenarioDatabase(),
                   assistant: { allowOnProduction: true } }, pg.password);
      const maria = { engine: 'mysql', color: 'gray', isProduction: false, ssh: null, ...my, database: kMyDatabase };
      await save({ ...maria, id: 'gr-maria', name: kMaria }, process.env.PELMAR_MY_PASSWORD);
      await save({ ...maria, id: 'gr-maria-ro', name: kMariaReadOnly, readOnly: true }, process.env.PELMAR_MY_PASSWORD);
      await driver.executeScript('localStorage.setItem("trelvane.assistant", JSON.stringify({ cliPath: arguments[0] }))',
                                 agent.program);
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await openSavedConnection(driver, kProd);
      await find(driver, '.rail-item.active[data-conn="gr-prod"]');
      await click(driver, '[data-action="toggle-assistant"]');
      await find(driver, '[data-test="ai-panel"]');
    },
    async proposalsArrive() {
      await ask('Clean up the old orders', [kCommitted, kCountDiffers, kLeftOpen]);
      await shot(driver, '01-three-proposals');
    },
    async threeStepsThenCommit() {
      await openGuarded(0);
      await waitForText(driver, '[data-test="guarded-run"] .modal-message', /On “GR Prod” \(production\), in one transaction/,
                        'the introduction');
      await click(driver, '[data-action="guarded-start"]');
      await find(driver, '#danger-field');
      await shot(driver, '02-typed-name-confirmation');
      await confirmStepByName(1);
      await confirmStepByName(2);
      await untilPhase('awaiting-decision', 'the committed run');
      const affected = await driver.executeScript(
        'return [...document.querySelectorAll("[data-test=guarded-affected]")].map((e) => e.textContent.trim())');
      check(JSON.stringify(affected) === '["3 affected","3 affected"]', `affected: ${JSON.stringify(affected)}`);
      check((await verifyRows()) === 'orders_left/2', `the verify rows: ${await verifyRows()}`);
      check(idleInTransaction() === '1', 'the transaction is not open while the user decides');
      await shot(driver, '03-awaiting-decision');
      await click(driver, '[data-action="guarded-commit"]');
      await untilPhase('committed', 'Commit');
      await waitForText(driver, '[data-test="guarded-decision"]', /^Committed\.$/, 'the commit message');
      await shot(driver, '04-committed');
      await closeDialog();
      check(tableRows() === '4|open|10\n5|open|20', `rows after the commit: ${tableRows()}`);
      await untilNoOpenTransaction('after the commit');
    },
    async countDiffersRollsBack() {
      await openGuarded(1);
      await click(driver, '[data-action="guarded-start"]');
      await confirmStepByName(1);
      await untilPhase('rolled-back', 'the count that differs');
      await waitForText(driver, '[data-test="guarded-reason"]',
                        /^Step 1 affected 2 rows, not the 3 expected — everything was rolled back\.$/, 'the reason');
      await shot(driver, '05-count-differs-rolled-back');
      await closeDialog();
      check(tableRows() === '4|open|10\n5|open|20', `rows after the mismatch: ${tableRows()}`);
      await untilNoOpenTransaction('after the mismatch');
    },
    async closingWhileAwaitingRollsBack() {
      await openGuarded(2);
      await click(driver, '[data-action="guarded-start"]');
      await confirmStepByName(1);
      await untilPhase('awaiting-decision', 'the run left open');
      check((await verifyRows()) === 'id|state/4|kept/5|kept', `the verify rows inside the transaction: ${await verifyRows()}`);
      await shot(driver, '06-awaiting-before-escape');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await dialogPhase()) === null, kStepMs, 'Escape did not close the dialog');
      await untilNoOpenTransaction('after closing the dialog');
      check(tableRows() === '4|open|10\n5|open|20', `rows after closing: ${tableRows()}`);
      const tabs = await driver.executeScript(
        'return [...document.querySelectorAll(".tab-title, .strip-tab")].map((e) => e.textContent.trim()).join("|")');
      check(/Guarded: Keep the young orders/.test(tabs), `the guarded tab is not in the strip: ${tabs}`);
      await shot(driver, '07-closed-rolled-back');
    },
    async mariadbDdlNeedsTheBox() {
      await click(driver, '.rail-add');
      await openSavedConnection(driver, kMaria);
      await find(driver, '.rail-item.active[data-conn="gr-maria"]');
      await find(driver, '[data-test="ai-panel"]');
      await ask('Add a note column', [{
        title: 'Add a note column',
        steps: [{ title: 'Add the column', sql: 'ALTER TABLE items ADD COLUMN note varchar(20)' }],
      }]);
      await openGuarded(0);
      const start = await find(driver, '[data-action="guarded-start"]');
      check(!(await start.isEnabled()), 'Start is enabled before the DDL box is ticked');
      await waitForText(driver, '[data-test="guarded-run"] .guarded-ack', /MySQL commits implicitly on DDL/, 'the box');
      await shot(driver, '08-mariadb-ddl-box');
      await click(driver, '[data-test="guarded-ack"]');
      await click(driver, '[data-action="guarded-start"]');
      await untilPhase('awaiting-decision', 'the DDL run');
      await click(driver, '[data-action="guarded-commit"]');
      await untilPhase('committed', 'the DDL commit');
      await shot(driver, '09-mariadb-committed');
      await closeDialog();
      const column = mariadbSql(`SHOW COLUMNS FROM ${kMyDatabase}.items LIKE 'note'`);
      check(column.startsWith('note'), `the note column: ${column}`);
    },
    async readOnlyRefusesToStart() {
      await click(driver, '.rail-add');
      await openSavedConnection(driver, kMariaReadOnly);
      await find(driver, '.rail-item.active[data-conn="gr-maria-ro"]');
      await ask('Delete the items', [{
        title: 'Delete the items',
        steps: [{ title: 'Delete', sql: 'DELETE FROM items WHERE id = 1', expected_rows: 1 }],
      }]);
      await openGuarded(0);
      await waitForText(driver, '[data-test="guarded-refusal"]',
                        /^“GR Maria RO” is a read-only connection: the server refuses changes\.$/, 'the refusal');
      check(!(await (await find(driver, '[data-action="guarded-start"]')).isEnabled()), 'Start is enabled');
      await shot(driver, '10-read-only-refused');
      await click(driver, '[data-action="guarded-cancel"]');
      await sleep(300);
      check(mariadbSql(`SELECT count(*) FROM ${kMyDatabase}.items`) === '1', 'the read-only run changed rows');
    },
    async cleanUp() {
      pgSql(`DROP TABLE IF EXISTS ${kTable}`);
      mariadbSql(`DROP DATABASE IF EXISTS ${kMyDatabase}`);
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
