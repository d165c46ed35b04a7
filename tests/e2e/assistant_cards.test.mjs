// End-to-end check of the assistant's tool cards in the real window: the fake agent program calls each tool
// through the real tool server on the test PostgreSQL (and Redis), and every card shows with its header, body and
// actions: Insert at cursor, Replace selection (also from the detached assistant window into the main window's
// editor), Open in new tab, Save as query (a taken name asks again), Copy TSV,
// Show all, the rows exported for Excel, chart Data, PNG and SVG saved through the save dialog, Expand, the
// proposal's steps, a definition, a structure, a report, a workbook saved and, after a restart, refused, a document
// saved as Markdown, a chart spec naming a missing column, and a production chat reopened without its rows until
// "Run again".
//
//   node tests/e2e/assistant_cards.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/assistant_cards
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, Key } from 'selenium-webdriver';

import {
  answerSaveDialog,
  check,
  click,
  detachAssistant,
  find,
  kStepMs,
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
  writeScenario,
  scenarioDatabase,
} from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const binaryArg = process.argv[process.argv.indexOf('--binary') + 1] ?? '';
const pg = testPostgres();
const redis = { host: process.env.PELMAR_REDIS_HOST, port: Number(process.env.PELMAR_REDIS_PORT),
                password: process.env.PELMAR_REDIS_PASSWORD };
const kRedisDb = 13;

// The agent program the window runs: a copy of the fake one named as the real one, and the scenario it plays.
const agentDir = mkdtempSync(join(tmpdir(), 'pelmar-cards-agent-'));
const agent = join(agentDir, 'claude');
const fakeAgent = join(dirname(binaryArg), 'tests', 'fake_agent', 'fake_agent');
if (existsSync(fakeAgent)) copyFileSync(fakeAgent, agent);
const scenarioFile = join(agentDir, 'scenario.json');
process.env.PELMAR_FAKE_AGENT_SCENARIO = scenarioFile;
const outDir = mkdtempSync(join(tmpdir(), 'pelmar-cards-out-'));

const kSignedIn = { loggedIn: true, authMethod: 'claude.ai', subscriptionType: 'max', email: 'e2e@example.com' };
const kDone = { type: 'result', subtype: 'success', result: 'Here is what I found.' };
const kTable = 'public.e2e_ai_cards';

function playScenario(toolCalls) {
  writeScenario(scenarioFile, { version: '2.1.0 (Claude Code)', auth: kSignedIn, toolCalls, lines: [kDone] });
}

const kPgCalls = [
  { id: 'tu-query', name: 'run_query',
    arguments: { sql: `SELECT id, note, id * 1.5 AS score FROM ${kTable} ORDER BY id`, purpose: 'Cards by id' } },
  { id: 'tu-chart', name: 'create_chart',
    arguments: { title: 'Notes per kind', sql: `SELECT kind, count(*) AS n FROM ${kTable} GROUP BY kind ORDER BY kind`,
                 spec: { mark: 'bar', encoding: { x: { field: 'kind', type: 'nominal' },
                                                  y: { field: 'n', type: 'quantitative' } } },
                 description: 'How many cards of each kind.' } },
  { id: 'tu-badchart', name: 'create_chart',
    arguments: { title: 'Broken chart', sql: `SELECT kind FROM ${kTable} LIMIT 3`,
                 spec: { mark: 'bar', encoding: { x: { field: 'month', type: 'nominal' } } } } },
  { id: 'tu-propose', name: 'propose_sql',
    arguments: { title: 'Archive old cards', explanation: 'Marks the three oldest cards archived, then drops one.',
                 steps: [{ title: 'Archive the oldest', sql: `UPDATE ${kTable} SET kind = 'archived' WHERE id <= 3`,
                           expected_rows: 3 },
                         { title: 'Drop card 4', sql: `DELETE FROM ${kTable} WHERE id = 4`, expected_rows: 1 }],
                 verify_sql: `SELECT kind, count(*) FROM ${kTable} GROUP BY kind`,
                 rollback_sql: `UPDATE ${kTable} SET kind = 'a' WHERE kind = 'archived'` } },
  { id: 'tu-describe', name: 'describe_table', arguments: { table: kTable } },
  { id: 'tu-ddl', name: 'get_ddl', arguments: { name: kTable, kind: 'table' } },
  { id: 'tu-sessions', name: 'sessions_and_locks', arguments: {} },
  { id: 'tu-sheet', name: 'create_spreadsheet',
    arguments: { title: 'Cards book', sheets: [{ name: 'Cards', sql: `SELECT id, note FROM ${kTable} ORDER BY id` },
                                               { name: 'Kinds', sql: `SELECT DISTINCT kind FROM ${kTable}` }] } },
  { id: 'tu-doc', name: 'create_document',
    arguments: { title: 'Card notes', markdown: '## What the cards hold\n\nEach card has a note and a kind.\n' } },
  { id: 'tu-tables', name: 'list_tables', arguments: {} },
];
const kRedisCalls = [
  { id: 'tu-scan', name: 'redis_scan', arguments: { pattern: 'card:*' } },
  { id: 'tu-get', name: 'redis_get', arguments: { key: 'card:1' } },
];

async function scenario(context) {
  let driver = context.driver;
  check(existsSync(agent), `no fake agent program at ${fakeAgent}`);

  async function invoke(cmd, args) {
    const answer = await postToHost(driver, { kind: 'invoke', cmd, args });
    check(answer?.ok === true, `${cmd} answered ${JSON.stringify(answer)}`);
    return answer.value;
  }
  const card = (tool) => `[data-test="ai-tool"][data-tool="${tool}"]`;
  const inCard = (tool, css) => `${card(tool)} ${css}`;
  async function waitForCards(count) {
    await driver.wait(async () => (await driver.findElements(By.css('[data-test="ai-tool"][data-status="done"]')))
      .length >= count, kStepMs * 2, `${count} finished cards`);
  }
  async function editorText() {
    return driver.executeScript('return document.querySelector(".query-editor .cm-content")?.innerText ?? ""');
  }
  async function send(text) {
    const composer = await find(driver, '[data-test="ai-composer"]');
    await driver.wait(async () => composer.isEnabled(), kStepMs, 'the composer stayed disabled');
    await composer.sendKeys(text, Key.ENTER);
  }
  async function toastSays(pattern, what) {
    await waitForText(driver, '.toast-host', pattern, what);
  }
  async function scrollTo(css) {
    const element = await find(driver, css);
    await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', element);
    return element;
  }
  // The panel's connection name is clipped, which WebKit's element text leaves out: read the text content.
  async function panelFor(name) {
    await driver.wait(async () => (await driver.executeScript(
      'return document.querySelector("[data-test=ai-panel] .ai-conn")?.textContent ?? ""')) === name, kStepMs,
    `the chat of ${name}`);
  }
  async function menuItem(css) {
    await driver.wait(async () => (await driver.findElements(By.css(css))).length > 0, kStepMs, css);
    await driver.executeScript(`document.querySelector('${css}').click()`);
  }

  const steps = {
    async setUp() {
      await rootKind(driver, 'main');
      pgSql(`DROP TABLE IF EXISTS ${kTable}; CREATE TABLE ${kTable} (id int PRIMARY KEY, note text NOT NULL, ` +
            `kind text); INSERT INTO ${kTable} SELECT n, 'note ' || n, CASE WHEN n % 3 = 0 THEN 'b' ELSE 'a' END ` +
            'FROM generate_series(1, 250) AS n');
      await invoke('save_connection', {
        config: { id: 'cards-pg', name: 'Cards PG', color: 'gray', isProduction: false, ssh: null, engine: 'postgres',
                  host: pg.host, port: Number(pg.port), username: pg.user, database: scenarioDatabase() },
        password: pg.password, sshSecret: null });
      await invoke('save_connection', {
        config: { id: 'cards-redis', name: 'Cards Redis', color: 'gray', isProduction: false, readOnly: false,
                  ssh: null, engine: 'redis', host: redis.host, port: redis.port, database: String(kRedisDb),
                  tls: { mode: 'disable' } },
        password: redis.password, sshSecret: null });
      await invoke('save_connection', {
        config: { id: 'cards-prod', name: 'Cards Prod', color: 'red', isProduction: true, ssh: null,
                  engine: 'postgres', host: pg.host, port: Number(pg.port), username: pg.user, database: scenarioDatabase(),
                  mcpAccess: 'full',
                  assistant: { contextMd: '', contextFile: null, redact: ['*password*'], allow: [], dataMode: 'full',
                               allowOnProduction: true, allowAnalyze: false, timeoutSecs: 60 } },
        password: pg.password, sshSecret: null });
      // A library query of the name "Save as query…" offers, so the first try clashes.
      await invoke('library_create', { rel: 'Cards by id.sql', body: 'SELECT 1\n', header: null });
      // The sign-in check reads the scenario too.
      playScenario(kPgCalls);
      await driver.executeScript(`localStorage.setItem('trelvane.assistant', JSON.stringify({ cliPath: ${JSON.stringify(agent)} }))`);
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await openSavedConnection(driver, 'Cards PG');
      await click(driver, '.strip-new');
      await find(driver, '.query-editor .cm-content');
      await click(driver, '[data-action="toggle-assistant"]');
      await find(driver, '[data-test="ai-panel"]');
    },
    async aTurnShowsEveryCard() {
      playScenario(kPgCalls);
      await send('Tell me about the cards');
      await waitForCards(kPgCalls.length - 1);
      await driver.wait(async () => (await driver.findElements(By.css('[data-test="ai-turn"][data-status="done"]')))
        .length === 1, kStepMs * 2, 'the turn did not finish');
      const headers = await driver.executeScript(
        'return [...document.querySelectorAll("[data-test=ai-card-head]")].map((e) => e.innerText.replace(/\\s+/g, " ").trim())');
      const expected = ['Cards by id 250 rows', 'Notes per kind', 'Broken chart', 'Archive old cards', 'Described',
                        'Read the definition', 'Checked sessions and locks', 'Cards book Excel', 'Card notes',
                        'Listed tables'];
      for (const [index, start] of expected.entries())
        check(headers[index]?.startsWith(start), `card ${index + 1} header: ${JSON.stringify(headers[index])}`);
      await shot(driver, '01-turn-with-cards');
    },
    async resultTableCard() {
      await scrollTo(card('run_query'));
      // Only the rows in view are in the page: scrolled to its end, the card's last row is the last one drawn.
      const rowNumbers = () => driver.executeScript(`
        const scroller = document.querySelector(arguments[0]);
        scroller.scrollTop = scroller.scrollHeight;
        return [...scroller.querySelectorAll('tbody td.ai-rownum')].map((cell) => Number(cell.textContent));`,
      inCard('run_query', '.ai-table-scroll'));
      const lastRowIs = (last, what) => driver.wait(async () => (await rowNumbers()).at(-1) === last, kStepMs, what);
      await lastRowIs(200, 'the first 200 rows');
      const inPage = (await rowNumbers()).length;
      check(inPage < 100, `${inPage} rows in the page, not only those in view`);
      await waitForText(driver, inCard('run_query', '[data-test="ai-table-count"]'), /^Showing 200 of 250 rows$/, 'the count');
      await shot(driver, '02-table-card-scrolled');
      await click(driver, inCard('run_query', '[data-action="ai-show-all"]'));
      await lastRowIs(250, 'Show all');
      await waitForText(driver, inCard('run_query', '[data-test="ai-table-count"]'), /^250 rows$/, 'the count of all');
      await click(driver, inCard('run_query', '[data-action="ai-copy-tsv"]'));
      await toastSays(/Copied 250 rows as TSV|Couldn't copy/, 'the TSV toast');
      await shot(driver, '02-table-card');
    },
    async sqlGoesToTheEditor() {
      const sql = kPgCalls[0].arguments.sql;
      await click(driver, inCard('run_query', '[data-action="ai-insert"]'));
      await driver.wait(async () => (await editorText()).includes(sql), kStepMs, 'Insert at cursor');
      // Select the inserted text, then replace the selection with the card's SQL again: one copy stays.
      const content = await find(driver, '.query-editor .cm-content');
      await content.click();
      await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
      await click(driver, inCard('run_query', '[data-action="ai-sql-more"]'));
      await menuItem('[data-action="ai-replace"]');
      await driver.wait(async () => (await editorText()).trim() === sql, kStepMs, 'Replace selection');
      await shot(driver, '03-inserted-sql');
      const tabs = (await driver.findElements(By.css('.query-editor'))).length;
      await click(driver, inCard('run_query', '[data-action="ai-sql-more"]'));
      await driver.executeScript(
        '[...document.querySelectorAll("[data-test=ai-sql-menu] .menu-item")].find((b) => b.textContent.trim() === "Open in new tab").click()');
      await driver.wait(async () => (await driver.executeScript(
        'return [...document.querySelectorAll(".tab-title, .etab-title, [data-tab-title]")].some((e) => e.textContent.includes("Cards by id"))')) ||
        (await driver.findElements(By.css('.query-editor'))).length > tabs, kStepMs, 'Open in new tab');
      await shot(driver, '04-opened-in-new-tab');
    },
    async sqlFromTheAssistantWindowGoesToTheMainEditor() {
      const sql = kPgCalls[0].arguments.sql;
      const shownEditor = '.tab-body:not([style*="display: none"]) .query-editor .cm-content';
      const shownText = () => driver.executeScript('return document.querySelector(arguments[0])?.textContent ?? ""',
                                                   shownEditor);
      const selectAll = async () => {
        await (await find(driver, shownEditor)).click();
        await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
      };
      await selectAll();
      await driver.actions().sendKeys(Key.BACK_SPACE).perform();
      await driver.wait(async () => (await shownText()) === '', kStepMs, 'the emptied editor');
      const { mainHandle, other } = await detachAssistant(driver);
      await scrollTo(card('run_query'));
      const insert = await find(driver, inCard('run_query', '[data-action="ai-insert"]'));
      await driver.wait(async () => /^Insert at the cursor in “.+”$/.test(await insert.getAttribute('title')), kStepMs,
                        "the main window's editor in the card's title");
      await insert.click();
      await toastSays(/Inserted into “[^”]+”/, 'the insert toast');
      await shot(driver, '05-assistant-window-inserted');
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await shownText()) === sql, kStepMs, 'the SQL inserted from the assistant window');
      // A selection in the main window enables Replace selection over there.
      await selectAll();
      await driver.switchTo().window(other);
      await click(driver, inCard('run_query', '[data-action="ai-sql-more"]'));
      const replace = await find(driver, '[data-test="ai-sql-menu"] [data-action="ai-replace"]');
      await driver.wait(async () => replace.isEnabled(), kStepMs, 'Replace selection stayed disabled');
      await replace.click();
      await toastSays(/Replaced the selection in “[^”]+”/, 'the replace toast');
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await shownText()) === sql, kStepMs, 'the selection replaced from the assistant window');
      await shot(driver, '05-main-editor-from-the-assistant-window');
      // Copying from the assistant window opens the main window's copy dialog with the card's SQL.
      await driver.switchTo().window(other);
      await click(driver, inCard('run_query', '[data-action="ai-copy-to"]'));
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await driver.executeScript(
        'return document.querySelector("[data-testid=copy-sql]")?.textContent.trim() ?? ""')) === sql, kStepMs,
                        'the copy dialog in the main window');
      await shot(driver, '05-copy-from-the-assistant-window');
      await driver.findElement(By.xpath('//footer[contains(@class,"modal-foot")]//button[normalize-space()="Cancel"]')).click();
      await driver.switchTo().window(other);
      await click(driver, '[aria-label="Dock"]');
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 1, kStepMs, 'the assistant window stayed');
      await find(driver, '[data-test="ai-panel"]');
    },
    async saveAsQueryAsksAgain() {
      await click(driver, inCard('run_query', '[data-action="ai-sql-more"]'));
      await menuItem('[data-action="ai-save-query"]');
      const field = await find(driver, '#prompt-field');
      check((await field.getAttribute('value')) === 'Cards by id', 'the offered name');
      await click(driver, '.modal-foot .btn-primary');
      await waitForText(driver, '[data-test="prompt-error"]', /“Cards by id” already exists in the library — pick another name\./,
                        'the clash');
      await shot(driver, '05-save-as-query-clash');
      const again = await find(driver, '#prompt-field');
      await again.sendKeys(Key.END, ' (assistant)');
      await click(driver, '.modal-foot .btn-primary');
      await toastSays(/Saved “Cards by id \(assistant\)” to the query library/, 'the save toast');
      const listed = await invoke('library_list', {});
      check(JSON.stringify(listed).includes('Cards by id (assistant).sql'), 'the saved query is not in the library');
    },
    async rowsExportForExcel() {
      const path = join(outDir, 'cards.csv');
      await click(driver, inCard('run_query', '[data-action="ai-rows-export"]'));
      await menuItem('[data-action="ai-export-csv"]');
      await answerSaveDialog('Export as CSV for Excel', path);
      await toastSays(/Exported 250 rows/, 'the export toast');
      const text = readFileSync(path, 'utf8');
      check(text.startsWith('\uFEFFid,note,score\r\n1,note 1,1.5\r\n'), `the CSV begins ${JSON.stringify(text.slice(0, 40))}`);
      check(text.split('\r\n').length === 252, 'the CSV does not hold 250 rows');
    },
    async copyToAnotherConnection() {
      await click(driver, inCard('run_query', '[data-action="ai-copy-to"]'));
      await driver.wait(async () => (await driver.executeScript(
        'return document.querySelector("[data-testid=copy-sql]")?.textContent.trim() ?? ""')) ===
        kPgCalls[0].arguments.sql, kStepMs, 'the copy dialog with the card\'s SQL');
      await shot(driver, '05b-copy-to-connection');
      await driver.findElement(By.xpath('//footer[contains(@class,"modal-foot")]//button[normalize-space()="Cancel"]')).click();
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="copy-modal"]'))).length === 0,
                        kStepMs, 'the copy dialog stayed');
    },
    async chartCard() {
      await scrollTo(card('create_chart'));
      await driver.wait(async () => (await driver.findElements(By.css(inCard('create_chart', '.ai-chart-host svg')))).length > 0,
                        kStepMs, 'the chart was not drawn');
      await click(driver, inCard('create_chart', '[data-action="ai-chart-data"]'));
      await find(driver, inCard('create_chart', '[data-test="ai-result-table"]'));
      await shot(driver, '06-chart-card-with-data');
      for (const kind of ['png', 'svg']) {
        const path = join(outDir, `chart.${kind}`);
        await click(driver, inCard('create_chart', `[data-action="ai-chart-${kind}"]`));
        await answerSaveDialog(`Save chart as ${kind.toUpperCase()}`, path);
        await toastSays(/Chart saved/, `the ${kind} toast`);
        await driver.wait(async () => existsSync(path), kStepMs, `${path} was not written`);
      }
      check(readFileSync(join(outDir, 'chart.png')).subarray(1, 4).toString() === 'PNG', 'the PNG is not a PNG');
      check(readFileSync(join(outDir, 'chart.svg'), 'utf8').includes('<svg'), 'the SVG is not an SVG');
      await click(driver, inCard('create_chart', '[data-action="ai-chart-expand"]'));
      await driver.wait(async () => (await driver.findElements(By.css('[data-test="ai-chart-expanded"] svg'))).length > 0,
                        kStepMs, 'the expanded chart');
      await shot(driver, '07-chart-expanded');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      // "Open in editor": a tab of the chart's SQL that draws the chart once run.
      await click(driver, inCard('create_chart', '[data-action="ai-chart-open"]'));
      await driver.wait(async () => (await driver.executeScript(
        'return [...document.querySelectorAll(".tab-title")].map((e) => e.textContent.trim())')).includes('Notes per kind'),
      kStepMs, 'the chart tab');
      await driver.wait(async () => driver.executeScript(
        'return [...document.querySelectorAll(".results-pane")].some((e) => e.textContent.includes(' +
        '"This query has a chart. Check the SQL above, then run it to draw the chart."))'), kStepMs,
      'the chart tab waits for a run');
      await shot(driver, '07b-chart-tab');
    },
    async chartNamingAMissingColumn() {
      const errors = await driver.executeScript(
        'return [...document.querySelectorAll("[data-test=ai-chart-error]")].map((e) => e.textContent.trim())');
      check(errors.some((text) => text.startsWith('Unknown field "month". The query\'s columns are: "kind".')),
            `chart errors: ${JSON.stringify(errors)}`);
      const cards = await driver.findElements(By.css(card('create_chart')));
      await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', cards[1]);
      await shot(driver, '08-chart-missing-column');
    },
    async proposalCard() {
      await scrollTo(card('propose_sql'));
      const stepSql = await driver.findElements(By.css(inCard('propose_sql', '[data-test="ai-step-sql"]')));
      check(stepSql.length === 2, `${stepSql.length} steps show their SQL`);
      await waitForText(driver, card('propose_sql'), /expects 3 rows/, 'the expected rows');
      await waitForText(driver, card('propose_sql'), /Verify \(runs before you commit\)/, 'the verify query');
      await waitForText(driver, card('propose_sql'), /Rollback \(to undo it after a commit\)/, 'the rollback');
      await waitForText(driver, inCard('propose_sql', '[data-action="ai-run-guarded"]'), /^Run guarded…$/, 'Run guarded');
      await waitForText(driver, card('propose_sql'), /Not run — review it, then run it yourself\./, 'the note');
      await shot(driver, '09-proposal-card');
    },
    async definitionStructureAndReport() {
      await scrollTo(card('describe_table'));
      await click(driver, inCard('describe_table', '[data-test="ai-card-head"]'));
      await waitForText(driver, inCard('describe_table', '[data-test="ai-structure"]'), /note\s*text not null/, 'the structure');
      await click(driver, inCard('get_ddl', '[data-test="ai-card-head"]'));
      await waitForText(driver, inCard('get_ddl', '[data-test="ai-definition"]'), /CREATE TABLE/, 'the definition');
      await scrollTo(card('sessions_and_locks'));
      await find(driver, inCard('sessions_and_locks', '.ai-report'));
      await shot(driver, '10-structure-definition-report');
    },
    async spreadsheetSaved() {
      await scrollTo(card('create_spreadsheet'));
      await waitForText(driver, inCard('create_spreadsheet', '[data-test="ai-sheet-summary"]'), /^2 sheets · 252 rows/, 'the summary');
      const path = join(outDir, 'cards.xlsx');
      await click(driver, inCard('create_spreadsheet', '[data-action="ai-save-xlsx"]'));
      await answerSaveDialog('Save the workbook', path);
      await toastSays(/Saved \d+ rows/, 'the workbook toast');
      const book = JSON.parse(execFileSync('node', [join(here, '..', 'readback', 'read_xlsx.mjs'), path], { encoding: 'utf8' }));
      check(JSON.stringify(book.sheets.map((sheet) => sheet.name)) === '["Cards","Kinds"]', `sheets ${JSON.stringify(book.sheets?.map((s) => s.name))}`);
      await shot(driver, '11-spreadsheet-card');
    },
    async documentCard() {
      await scrollTo(card('create_document'));
      await waitForText(driver, inCard('create_document', '[data-test="ai-doc-counts"]'), /^13 words$/, 'the counts');
      const path = join(outDir, 'notes.md');
      await click(driver, inCard('create_document', '[data-action="ai-doc-save"]'));
      await answerSaveDialog('Save as Markdown', path);
      await toastSays(/Saved/, 'the document toast');
      const text = readFileSync(path, 'utf8');
      check(text === '# Card notes\n\n## What the cards hold\n\nEach card has a note and a kind.\n', `the file: ${JSON.stringify(text)}`);
      await click(driver, inCard('create_document', '[data-action="ai-doc-open"]'));
      await waitForText(driver, '[data-test="ai-doc-full"]', /Each card has a note/, 'the full-screen document');
      await shot(driver, '12-document-full-screen');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      // "Window": the document in a window of its own.
      const mainHandle = await driver.getWindowHandle();
      await click(driver, inCard('create_document', '[data-action="ai-doc-window"]'));
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 2, kStepMs, 'no document window');
      const docHandle = (await driver.getAllWindowHandles()).find((handle) => handle !== mainHandle);
      await driver.switchTo().window(docHandle);
      await rootKind(driver, 'doc');
      await driver.close();
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 1, kStepMs, 'the document window stayed');
    },
    async redisKeysAndValue() {
      execFileSync('redis-cli', ['-h', redis.host, '-p', String(redis.port), '--no-auth-warning', '-a', redis.password,
                                 '-n', String(kRedisDb), 'MSET', 'card:1', '{"note":"first"}', 'card:2', 'second']);
      await click(driver, '.rail-add');
      const search = await find(driver, '#launcher-search');
      await search.clear();
      await search.sendKeys('Cards Redis', Key.ENTER);
      // The panel stays open for the connection in front.
      await panelFor('Cards Redis');
      playScenario(kRedisCalls);
      await send('Which card keys are there?');
      await waitForCards(2);
      await click(driver, inCard('redis_scan', '[data-test="ai-card-head"]'));
      await waitForText(driver, inCard('redis_scan', '[data-test="ai-keys"]'), /card:1[\s\S]*card:2|card:2[\s\S]*card:1/, 'the keys');
      await click(driver, inCard('redis_get', '[data-test="ai-card-head"]'));
      await waitForText(driver, inCard('redis_get', '[data-test="ai-value"]'), /first/, 'the value');
      await shot(driver, '13-redis-cards');
    },
    async productionChat() {
      await click(driver, '.rail-add');
      const search = await find(driver, '#launcher-search');
      await search.clear();
      await search.sendKeys('Cards Prod', Key.ENTER);
      await panelFor('Cards Prod');
      playScenario([kPgCalls[0]]);
      await send('The first cards, on production');
      await waitForCards(1);
      await waitForText(driver, inCard('run_query', '[data-test="ai-table-count"]'), /^Showing 200 of 250 rows$/,
                        'the live rows');
    },
  };
  await runSteps(driver, steps);
  driver = await context.restart();

  const afterRestart = {
    async aWorkbookFromBeforeTheRestartIsGone() {
      await rootKind(driver, 'main');
      // The restore reconnects every saved connection and then brings back the one in front (the production one):
      // a click on another before that is undone by it.
      await panelFor('Cards Prod');
      await click(driver, '.rail-item[data-conn="cards-pg"]');
      await panelFor('Cards PG');
      await driver.wait(async () => (await driver.findElements(By.css(card('create_spreadsheet')))).length > 0,
                        kStepMs, 'the reopened chat');
      await scrollTo(card('create_spreadsheet'));
      await click(driver, inCard('create_spreadsheet', '[data-action="ai-save-xlsx"]'));
      const path = join(outDir, 'gone.xlsx');
      await answerSaveDialog('Save the workbook', path);
      await toastSays(/This file is no longer in memory \(it was made before Pelmar restarted, or many files ago\)\. Ask the assistant to make it again\./,
                      'the gone-workbook toast');
      check(!existsSync(path), 'a workbook was written after the restart');
      await shot(driver, '14-workbook-gone-after-restart');
      await sleep(200);
    },
    async aProductionChatKeepsNoRowsUntilRunAgain() {
      await click(driver, '.rail-item[data-conn="cards-prod"]');
      await panelFor('Cards Prod');
      await waitForText(driver, inCard('run_query', '.ai-card-stripped'), /Rows weren't kept \(production connection\)\./,
                        'the stripped card');
      check((await driver.findElements(By.css(inCard('run_query', '[data-action="ai-rows-export"]')))).length === 0,
            'a stripped card offers its rows for export');
      await shot(driver, '15-production-card-stripped');
      await click(driver, inCard('run_query', '[data-action="ai-run-again"]'));
      await waitForText(driver, inCard('run_query', '[data-test="ai-table-count"]'), /^Showing 200 of 250 rows$/,
                        'the rows read again');
      await find(driver, inCard('run_query', '[data-action="ai-rows-export"]'));
      await shot(driver, '16-production-card-run-again');
    },
  };
  await runSteps(driver, afterRestart);
}

await runWindowTest(scenario);
