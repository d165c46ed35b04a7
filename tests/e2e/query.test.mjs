// End-to-end check of the query editor in the real window: typing and running with the run key, a script run
// statement after statement, cancelling, an error marked in the editor, the questions before dangerous
// statements, parameters, a plan, and a large result that is kept to its cap while it streams.
//
//   node tests/e2e/query.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/query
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
  sameJson,
  runWindowTest,
  savePostgresConnection,
  shot,
  sleep,
  testPostgres,
  textOf,
  typeInto,
  waitForText,
  replaceEditorText,
} from './harness.mjs';

const kConnection = 'Query PG';

// Every run_query the page sends and every query event it receives, in order, with their query ids.
const kRecorder = `
  if (!window.__e2eLog) {
    window.__e2eLog = [];
    const handler = window.webkit.messageHandlers.pelmar;
    // Held from the page, so that a collection doesn't give back a fresh handler without the recorder.
    window.__e2eHandler = handler;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => {
      if (message && message.kind === 'invoke' && message.cmd === 'run_query') {
        window.__e2eLog.push({ what: 'run_query', queryId: message.args.queryId, sql: message.args.sql,
                               connectionId: message.args.id });
      }
      return post(message);
    };
    const deliver = window.__pelmarEvent;
    window.__pelmarEvent = (event, payload) => {
      if (typeof event === 'string' && event.startsWith('query:')) {
        window.__e2eLog.push({ what: event, queryId: payload && payload.queryId });
      }
      return deliver(event, payload);
    };
  }`;

async function scenario({ driver }) {
  const pg = testPostgres();
  const log = () => driver.executeScript('return window.__e2eLog.slice()');
  const clearLog = () => driver.executeScript('window.__e2eLog.length = 0');
  const editor = () => find(driver, '.query-editor .cm-content');

  // Replaces the editor's text as a user would: select all, then type.
  async function typeSql(text) {
    await replaceEditorText(driver, await editor(), text);
  }

  async function runKey() {
    await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
  }

  // Waits until a shown cell holds `value`.
  async function waitForCell(value, what) {
    const cells = () => driver.executeScript(
      'return [...document.querySelectorAll(\'[data-testid="run-rows"] td\')].map((cell) => cell.textContent.trim())');
    await driver.wait(async () => (await cells()).includes(value), kStepMs,
                      `${what}: no cell shows ${value}`);
  }

  async function waitForStatus(status) {
    await driver.wait(async () => {
      const found = await driver.findElements(By.css(`[data-testid="run-status"][data-status="${status}"]`));
      return found.length > 0;
    }, kStepMs, `the run did not end as ${status}`);
  }

  const steps = {
    async openConnection() {
      await rootKind(driver, 'main');
      await savePostgresConnection(driver, pg, kConnection);
      await openSavedConnection(driver, kConnection);
      await click(driver, '.strip-new');
      await editor();
      await driver.executeScript(kRecorder);
    },
    async emptyResultPane() {
      const empty = await textOf(driver, '[data-testid="results-empty"]');
      check(/^No results yet\s*Ctrl\+Enter to run the statement under the cursor — select several to run them all/.test(empty),
            `empty pane: ${empty}`);
      await shot(driver, '00-no-results-yet');
    },
    async typeAndRunWithTheRunKey() {
      await typeSql("SELECT g AS n, 'row ' || g AS label FROM generate_series(1, 50) g");
      await runKey();
      await waitForStatus('done');
      await waitForText(driver, '[data-testid="run-rows"] .grid-count', /^50 rows/, 'row count');
      await waitForCell('row 1', 'the first row');
      await shot(driver, '01-first-result');
    },
    async jsonCellsKeepEveryDigit() {
      await typeSql(`SELECT '{"id": 12345678901234567890}'::jsonb AS doc`);
      await runKey();
      await waitForStatus('done');
      // The cell holds the "{}" button of the JSON viewer, then the text.
      const shown = '{"id": 12345678901234567890}';
      await driver.wait(async () => {
        const cells = await driver.executeScript(
          'return [...document.querySelectorAll(\'[data-testid="run-rows"] td\')].map((cell) => cell.textContent.trim())');
        return cells.some((text) => text.endsWith(shown));
      }, kStepMs, `no cell shows ${shown} digit for digit`);
      await shot(driver, '01b-json-digits');
    },
    async scriptRunsStatementAfterStatement() {
      await clearLog();
      await typeSql(
        'DROP TABLE IF EXISTS e2e_items; CREATE TABLE e2e_items (id int primary key, name text); ' +
          "INSERT INTO e2e_items SELECT g, 'item ' || g FROM generate_series(1, 20) g; SELECT count(*) AS n FROM e2e_items",
      );
      await click(driver, '[data-action="run-all"]');
      // The DROP asks first: a severe warning wants the connection's name typed.
      await typeInto(driver, '#danger-field', kConnection);
      await shot(driver, '02-drop-asks-for-the-name');
      await click(driver, '.modal-foot .btn-danger');
      await driver.wait(async () => {
        const statuses = await driver.executeScript(
          'return [...document.querySelectorAll(".run-entry")].map((entry) => entry.dataset.runStatus)');
        return statuses.length === 4 && statuses.every((status) => status === 'done');
      }, kStepMs, 'the script did not run all four statements');
      const events = await log();
      const sent = events.filter((event) => event.what === 'run_query');
      check(sent.length === 4, `sent ${sent.length} statements`);
      for (let index = 1; index < sent.length; index++) {
        const previousDone = events.findIndex((event) => event.what === 'query:done' &&
                                                          event.queryId === sent[index - 1].queryId);
        const sentAt = events.indexOf(sent[index]);
        check(previousDone >= 0 && previousDone < sentAt,
              `statement ${index + 1} was sent before the previous one's query:done`);
      }
      await click(driver, '.run-entry:last-child');
      await waitForCell('20', 'count of the inserted rows');
      await shot(driver, '03-script-results');
    },
    async historyRecordsTheRuns() {
      const [{ connectionId }] = (await log()).filter((event) => event.what === 'run_query');
      let answer;
      await driver.wait(async () => {
        answer = await postToHost(driver, {
          kind: 'invoke', cmd: 'search_history',
          args: { connectionId, q: 'e2e_items', status: null, limit: 20, offset: 0 },
        });
        return answer?.ok === true && answer.value.total >= 4;
      }, kStepMs, 'the runs did not reach the history');
      check(answer.value.entries.some((entry) => entry.sql.startsWith('SELECT count(*)') && entry.status === 'ok'),
            `history: ${JSON.stringify(answer.value.entries.map((entry) => entry.sql))}`);
    },
    async resultPaneTexts() {
      const labels = await driver.executeScript(
        'return [...document.querySelectorAll(".run-entry")].map((entry) => entry.textContent.trim())');
      sameJson(labels, ['Result 1 (OK)', 'Result 2 (OK)', 'Result 3 (OK)', 'Result 4 (1 rows)'], 'run labels');
      await click(driver, '.run-entry:nth-child(3)');
      await waitForText(driver, '[data-testid="run-affected"]', /^OK — 20 row\(s\) affected\.$/, 'affected rows');
      await waitForText(driver, '[data-testid="run-status"]', /^\d+ ms$/, 'time of a statement without rows');
      await shot(driver, '03b-rows-affected');

      const toggle = await find(driver, '[data-testid="results-toggle"]');
      check((await toggle.getAttribute('title')) === 'Hide the results (Ctrl+Shift+R)', 'hide title');
      await toggle.click();
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="run-affected"]'))).length === 0,
                        kStepMs, 'the results did not hide');
      check((await toggle.getAttribute('title')) === 'Show the results (Ctrl+Shift+R)', 'show title');
      await shot(driver, '03c-results-hidden');
      await toggle.click();
      await find(driver, '[data-testid="run-affected"]');

      await typeSql('SELECT 1 AS n WHERE false');
      await runKey();
      await waitForText(driver, '.grid-empty', /^Query returned 0 rows\s*Ran in \d+ ms$/, 'an empty result');
      await shot(driver, '03d-no-rows');
    },
    async sessionLostWithAnOpenTransaction() {
      await typeSql('BEGIN');
      await runKey();
      await waitForText(driver, '[data-testid="tx-status"]', /^Transaction open/, 'the transaction');
      await typeSql('SELECT pg_terminate_backend(pg_backend_pid())');
      await runKey();
      await waitForText(
        driver, '[data-testid="session-lost"]',
        /^The connection was lost while a transaction was open\. The server rolled that transaction back — none of its changes were saved\. The next statement runs on a new connection in auto-commit mode\.\s*Got it$/,
        'the session-lost notice');
      const bold = await textOf(driver, '[data-testid="session-lost"] strong');
      check(bold === 'The connection was lost while a transaction was open.', `bold part: ${bold}`);
      await shot(driver, '03e-session-lost');
      await click(driver, '[data-testid="session-lost"] .btn');
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="session-lost"]'))).length === 0,
                        kStepMs, 'Got it did not close the notice');
    },
    async errorMarkedAtItsPosition() {
      await typeSql('SELECT nme FROM e2e_items');
      await runKey();
      await waitForStatus('error');
      const error = await textOf(driver, '[data-testid="run-error"]');
      check(/SQLSTATE 42703/.test(error) && /nme/.test(error), `error text: ${error}`);
      const marked = await find(driver, '.cm-lintRange-error');
      check((await marked.getText()) === 'nme', `underlined: ${await marked.getText()}`);
      await shot(driver, '04-error-underlined');
    },
    async cancelALongQuery() {
      await clearLog();
      await typeSql('SELECT pg_sleep(60); SELECT 2');
      await click(driver, '[data-action="run-all"]');
      await find(driver, '[data-action="cancel"]');
      await sleep(500);
      await shot(driver, '05-running');
      await click(driver, '[data-action="cancel"]');
      await waitForStatus('error');
      const error = await textOf(driver, '[data-testid="run-error"]');
      check(/cancel/i.test(error), `cancel message: ${error}`);
      const sent = (await log()).filter((event) => event.what === 'run_query');
      check(sent.length === 1, 'the statement after the cancelled one was sent');
      await shot(driver, '06-cancelled');
    },
    async deleteWithoutWhereAsksFirst() {
      await clearLog();
      await typeSql('DELETE FROM e2e_items');
      await runKey();
      await waitForText(driver, '#confirm-title', /No WHERE clause/, 'the question');
      await shot(driver, '07-no-where-question');
      await click(driver, '.modal-foot .btn:not(.btn-danger)');
      await sleep(300);
      check((await log()).length === 0, 'the DELETE was sent although the question was declined');
    },
    async parameters() {
      await typeSql('SELECT :a::int + 1 AS answer');
      await find(driver, '[data-testid="param-bar"]');
      await runKey();
      await waitForText(driver, '[data-testid="run-error"]', /No value for parameter :a/, 'missing value');
      await typeInto(driver, '[data-param="a"] .param-value', '41');
      await click(driver, '[data-action="run"]');
      await waitForStatus('done');
      await waitForCell('42', 'the typed value');
      await shot(driver, '08-parameters');
    },
    async explainDrawsThePlan() {
      await typeSql('SELECT * FROM e2e_items WHERE name = \'item 3\'');
      await click(driver, '[data-action="explain"]');
      await find(driver, '[data-testid="plan-tree"] tr[data-hot="true"]');
      await shot(driver, '09-plan');
      await click(driver, '.modal-foot .btn:last-child');
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="plan-tree"]'))).length === 0,
                        kStepMs, 'the plan did not close');
    },
    async millionRowsStayResponsive() {
      await typeSql("SELECT g, md5(g::text) AS hash FROM generate_series(1, 1000000) g");
      await runKey();
      // The page keeps answering while the rows stream in.
      const seen = await driver.executeScript(
        'return document.querySelector(\'[data-testid="run-status"]\')?.dataset.status ?? "none"');
      check(['running', 'done', 'none'].includes(seen), `status while streaming: ${seen}`);
      await driver.wait(async () => {
        const found = await driver.findElements(By.css('[data-testid="run-status"][data-status="done"]'));
        return found.length > 0;
      }, 60_000, 'the large result did not finish');
      const count = await textOf(driver, '[data-testid="run-rows"] .grid-count');
      check(/^10,?000 rows · \d+ ms$/.test(count), `row count: ${count}`);
      const notice = await textOf(driver, '[data-testid="truncated-notice"]');
      check(/^Showing 10,?000 of 10,?000\+ rows — the result has more\. Export streams all rows \(it re-runs the query\)\. Editing is disabled on a partial result\.$/.test(notice),
            `truncation notice: ${notice}`);
      await shot(driver, '10-million-rows-capped');
      await typeSql('SELECT 1 AS still_typing');
      await runKey();
      await waitForText(driver, '[data-testid="run-rows"] .grid-count', /^1 row/, 'a run after the large one');
      await shot(driver, '11-after-a-million-rows');
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
