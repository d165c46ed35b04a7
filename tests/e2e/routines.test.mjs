// End-to-end check of the routine dialog in the real window: a PostgreSQL function and procedure made in the
// editor, opened from the sidebar, run with typed arguments (one of them a hostile text that must come back
// as it was typed, the table it names still there), and a routine that raises.
//
//   node tests/e2e/routines.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/routines
import { By, Key } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  openSavedConnection,
  rootKind,
  runSteps,
  runWindowTest,
  savePostgresConnection,
  shot,
  testPostgres,
  typeInto,
  waitForText,
  replaceEditorText,
} from './harness.mjs';

const kConnection = 'Routines PG';
const kHostile = "O'Reilly'); DROP TABLE e2e_guard; --";

async function scenario({ driver }) {
  const pg = testPostgres();
  const editor = () => find(driver, '.query-editor .cm-content');

  async function typeSql(text) {
    await replaceEditorText(driver, await editor(), text);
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
    await click(driver, `.object-row[data-object="${label}"]`);
    await click(driver, '[data-action="execute-object"]');
    await find(driver, '[data-testid="routine-dialog"]');
    await find(driver, '[data-action="run-routine"]');
  }

  // The runner, then the code object dialog it was opened from.
  async function closeDialog() {
    await click(driver, '[data-action="close-routine"]');
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="routine-dialog"]'))).length === 0,
                      kStepMs, 'the dialog did not close');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="code-object-view"]'))).length === 0,
                      kStepMs, 'the code object dialog did not close');
  }

  async function resultCells() {
    await find(driver, '[data-testid="routine-result"] td');
    return driver.executeScript(
      'return [...document.querySelectorAll(\'[data-testid="routine-result"] td\')].map((cell) => cell.textContent)');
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
          'CREATE OR REPLACE FUNCTION e2e_greet(who text, times integer) RETURNS text LANGUAGE sql ' +
          "AS 'SELECT repeat(who, times)'; " +
          'CREATE OR REPLACE PROCEDURE e2e_bump(IN step integer, INOUT total integer) LANGUAGE plpgsql ' +
          'AS $$BEGIN total := total + step; END$$; ' +
          "CREATE OR REPLACE FUNCTION e2e_fail() RETURNS integer LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'e2e says no'; END$$",
      );
      await runAll();
    },
    async functionRunsWithTypedArguments() {
      await openRoutine('function:e2e_greet');
      await waitForText(driver, '[data-testid="routine-dialog"]', /Returns text/, 'the result type');
      check((await (await find(driver, '[data-arg="times"]')).getAttribute('type')) === 'number',
            'the integer argument has no number field');
      await typeInto(driver, '[data-arg="who"]', kHostile);
      await typeInto(driver, '[data-arg="times"]', '2');
      await shot(driver, '01-arguments');
      await click(driver, '[data-action="run-routine"]');
      const cells = await resultCells();
      check(cells.length === 1 && cells[0] === kHostile + kHostile, `result: ${JSON.stringify(cells)}`);
      await shot(driver, '02-function-result');
      await closeDialog();
      await click(driver, '#sidebar-refresh');
      await driver.wait(async () => driver.executeScript(
        'return document.querySelector(\'[data-testid="sidebar-tree"]\')?.textContent.includes("e2e_guard")'),
                        kStepMs, 'the table the value names is gone');
    },
    async procedureAnswersItsOutValues() {
      await openRoutine('procedure:e2e_bump');
      await typeInto(driver, '[data-arg="step"]', '5');
      await typeInto(driver, '[data-arg="total"]', '37');
      await click(driver, '[data-action="run-routine"]');
      const cells = await resultCells();
      check(cells.join() === '42', `out values: ${JSON.stringify(cells)}`);
      await shot(driver, '03-procedure-result');
      await closeDialog();
    },
    async raisingRoutineShowsItsError() {
      await openRoutine('function:e2e_fail');
      await click(driver, '[data-action="run-routine"]');
      await waitForText(driver, '[data-testid="routine-error"]', /e2e says no/, 'the raised error');
      await shot(driver, '04-routine-error');
      await closeDialog();
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
