// End-to-end check of the routine runner in the real window: PostgreSQL functions and a procedure made in the
// editor, opened from the sidebar's code object dialog, run with typed arguments (a hostile text that must come
// back as it was typed, the table it names still there; a default; NULL; an array; INOUT values), a routine
// that raises, a long one cancelled, and a MariaDB procedure's OUT values.
//
//   node tests/e2e/routines.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/routines

import { By, Key } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  openSavedConnection,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  savePostgresConnection,
  shot,
  shotAtMinimumSize,
  testPostgres,
  typeInto,
  waitForText,
  mariadbSql,
} from './harness.mjs';

const kConnection = 'Routines PG';
const kMaria = 'Routines Maria';
const kMyDatabase = 'rt_maria';
const kHostile = "O'Reilly'); DROP TABLE e2e_guard; --";

async function scenario({ driver }) {
  const pg = testPostgres();
  const editor = () => find(driver, '.query-editor .cm-content');
  const field = (name) => `[data-testid="routine-dialog"] [data-param="${name}"] .param-value`;

  async function typeSql(text) {
    const content = await editor();
    await content.click();
    await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
    await driver.actions().sendKeys(Key.BACK_SPACE).perform();
    await content.sendKeys(text);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
  }

  async function runAll() {
    await click(driver, '[data-action="run-all"]');
    await driver.wait(async () => {
      const statuses = await driver.executeScript(
        'return [...document.querySelectorAll(".run-entry")].map((entry) => entry.dataset.runStatus)');
      return statuses.length > 0 && statuses.every((status) => status === 'done');
    }, kStepMs, 'the set-up script did not finish');
  }

  async function openRoutine(label) {
    await click(driver, '#sidebar-refresh');
    // Other scenarios' tables share the database and can push the routine's row out of the list's view.
    await typeInto(driver, '#sidebar-filter', label.split(':')[1].split('.').pop());
    await click(driver, `.object-row[data-object="${label}"]`);
    // A click while the dialog still settles into place can miss the button: it is clicked until the runner opens.
    await driver.wait(async () => {
      if ((await driver.findElements(By.css('[data-testid="routine-dialog"]'))).length > 0) return true;
      await driver.executeScript('document.querySelector(\'[data-action="execute-object"]\')?.click()');
      return false;
    }, kStepMs, 'the runner did not open');
    await find(driver, '[data-testid="routine-dialog"] [data-testid="routine-sql"]');
  }

  async function chooseType(name, type) {
    await driver.executeScript(
      'const select = document.querySelector(arguments[0]); select.value = arguments[1];' +
      'select.dispatchEvent(new Event("change"));', `[data-testid="routine-dialog"] [data-param="${name}"] select`,
      type);
  }

  const typeOf = (name) => driver.executeScript(
    'return document.querySelector(arguments[0])?.value', `[data-testid="routine-dialog"] [data-param="${name}"] select`);

  // The runner, then the code object dialog it was opened from.
  async function closeDialog() {
    await click(driver, '[data-action="close-routine"]');
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="routine-dialog"]'))).length === 0,
                      kStepMs, 'the dialog did not close');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="code-object-view"]'))).length === 0,
                      kStepMs, 'the code object dialog did not close');
    // Escape in the filter box empties it: the whole list is back.
    await (await find(driver, '#sidebar-filter')).sendKeys(Key.ESCAPE);
    await driver.wait(async () => (await (await find(driver, '#sidebar-filter')).getAttribute('value')) === '', kStepMs,
                      'the filter stayed');
  }

  async function resultCells() {
    await find(driver, '[data-testid="routine-result"] td');
    return driver.executeScript(
      'return [...document.querySelectorAll(\'[data-testid="routine-result"] td\')].map((cell) => cell.textContent.trim())');
  }

  async function runAndRead() {
    await click(driver, '[data-action="run-routine"]');
    return resultCells();
  }

  const steps = {
    async openConnection() {
      await rootKind(driver, 'main');
      await savePostgresConnection(driver, pg, kConnection);
      await openSavedConnection(driver, kConnection);
      await click(driver, '.strip-new');
      await editor();
    },
    async createRoutines() {
      await typeSql(
        'CREATE TABLE IF NOT EXISTS e2e_guard (id int); ' +
          'CREATE OR REPLACE FUNCTION e2e_greet(who text, times integer DEFAULT 3) RETURNS text LANGUAGE sql ' +
          "AS 'SELECT repeat(who, times)'; " +
          'CREATE OR REPLACE FUNCTION e2e_total(xs integer[]) RETURNS bigint LANGUAGE sql ' +
          "AS 'SELECT sum(x) FROM unnest(xs) AS x'; " +
          'CREATE OR REPLACE PROCEDURE e2e_bump(IN step integer, INOUT total integer) LANGUAGE plpgsql ' +
          'AS $$BEGIN total := coalesce(total, 100) + step; END$$; ' +
          "CREATE OR REPLACE FUNCTION e2e_fail() RETURNS integer LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'e2e says no'; END$$; " +
          'CREATE OR REPLACE FUNCTION e2e_nap(seconds float) RETURNS void LANGUAGE sql AS $$SELECT pg_sleep(seconds)$$',
      );
      await runAll();
    },
    async functionRunsWithTypedArguments() {
      await openRoutine('function:e2e_greet');
      await waitForText(driver, '[data-testid="routine-returns"]', /^Returns text$/, 'the result type');
      check((await typeOf('times')) === 'int', 'the integer argument does not start as an integer');
      await waitForText(driver, '[data-testid="routine-missing"]', /^Fill in times\.$/, 'the missing value');
      await typeInto(driver, field('who'), kHostile);
      await typeInto(driver, field('times'), '2');
      await shot(driver, '01-arguments');
      const cells = await runAndRead();
      check(cells.length === 1 && cells[0] === kHostile + kHostile, `result: ${JSON.stringify(cells)}`);
      await waitForText(driver, '[data-testid="routine-done"]', /^Done in \d+ ms( · \d+ row\(s\) affected)?\.$/, 'the timing');
      await shot(driver, '02-function-result');
      await shotAtMinimumSize(driver, '03-function-result-min');
      await closeDialog();
      await click(driver, '#sidebar-refresh');
      await driver.wait(async () => driver.executeScript(
        'return document.querySelector(\'[data-testid="sidebar-tree"]\')?.textContent.includes("e2e_guard")'),
                        kStepMs, 'the table the value names is gone');
    },
    async nullGoesAsNull() {
      await openRoutine('function:e2e_greet');
      await typeInto(driver, field('who'), 'x');
      await chooseType('times', 'null');
      const cells = await runAndRead();
      check(cells.join() === 'NULL', `repeat with NULL: ${JSON.stringify(cells)}`);
      await shot(driver, '04-null-argument');
      await closeDialog();
    },
    async arrayArgument() {
      await openRoutine('function:e2e_total');
      check((await typeOf('xs')) === 'text', 'an array does not start as text');
      await waitForText(driver, '[data-testid="routine-sql"]', /CAST\(:xs AS integer\[\]\)/, 'the cast to the array');
      await typeInto(driver, field('xs'), '{1,2,39}');
      const cells = await runAndRead();
      check(cells.join() === '42', `array sum: ${JSON.stringify(cells)}`);
      await shot(driver, '05-array-argument');
      await closeDialog();
    },
    async procedureAnswersItsOutValues() {
      await openRoutine('procedure:e2e_bump');
      await waitForText(driver, '[data-testid="routine-outputs"]', /OUT values come back as a result: total\./,
                        'the outputs');
      await typeInto(driver, field('step'), '5');
      await typeInto(driver, field('total'), '37');
      check((await runAndRead()).join() === '42', 'INOUT 37 + 5');
      await chooseType('total', 'null');
      check((await runAndRead()).join() === '105', 'INOUT NULL + 5 (the procedure reads NULL as 100)');
      await shot(driver, '06-procedure-result');
      await closeDialog();
    },
    async raisingRoutineShowsItsError() {
      await openRoutine('function:e2e_fail');
      await click(driver, '[data-action="run-routine"]');
      await waitForText(driver, '[data-testid="routine-error"]', /e2e says no/, 'the raised error');
      await shot(driver, '07-routine-error');
      await closeDialog();
    },
    async longRunCancelled() {
      await openRoutine('function:e2e_nap');
      await typeInto(driver, field('seconds'), '30');
      await click(driver, '[data-action="run-routine"]');
      await waitForText(driver, '[data-action="run-routine"]', /^Running…$/, 'the running state');
      await shot(driver, '08-running');
      await click(driver, '[data-action="cancel-run"]');
      await waitForText(driver, '[data-testid="routine-error"]', /cancel/i, 'the cancelled run');
      await driver.wait(async () => (await driver.findElements(By.css('[data-action="cancel-run"]'))).length === 0,
                        kStepMs, 'Cancel stayed');
      await shot(driver, '09-cancelled');
      await closeDialog();
    },
    async mariadbProcedureOutValues() {
      mariadbSql(`DROP DATABASE IF EXISTS ${kMyDatabase}; CREATE DATABASE ${kMyDatabase}; USE ${kMyDatabase}; ` +
              'CREATE PROCEDURE split_total(IN total INT, INOUT share INT, OUT rest INT) ' +
              'SELECT total - share, share * 2 INTO rest, share');
      const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args: {
        config: { color: 'gray', isProduction: false, ssh: null, id: 'rt-maria', name: kMaria, engine: 'mysql',
                  host: process.env.PELMAR_MY_HOST, port: Number(process.env.PELMAR_MY_PORT),
                  username: process.env.PELMAR_MY_USER, database: kMyDatabase },
        password: process.env.PELMAR_MY_PASSWORD, sshSecret: null } });
      check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
      await click(driver, '.rail-add');
      await openSavedConnection(driver, kMaria);
      await find(driver, '.rail-item.active[data-conn="rt-maria"]');
      await openRoutine(`procedure:${kMyDatabase}.split_total`);
      await waitForText(driver, '[data-testid="routine-sql"]',
                        /SELECT :share INTO @share;\s*CALL `rt_maria`.`split_total`\(:total, @share, @rest\);\s*SELECT @share AS `share`, @rest AS `rest`;/,
                        'the MariaDB call');
      await typeInto(driver, field('total'), '50');
      await typeInto(driver, field('share'), '8');
      const cells = await runAndRead();
      check(cells.join() === '16,42', `OUT values: ${JSON.stringify(cells)}`);
      await shot(driver, '10-mariadb-out-values');
      await closeDialog();
      mariadbSql(`DROP DATABASE IF EXISTS ${kMyDatabase}`);
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
