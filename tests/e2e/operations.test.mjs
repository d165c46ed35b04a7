// End-to-end check of the operations tab in the real window against the test PostgreSQL and MariaDB: the server
// overview, a session blocked by another (set up by the test with two sessions) shown under its blocker, top
// queries with the statistics extension (PostgreSQL) and without (MariaDB without the digest tables), a measured
// plan of a top query, and terminating the blocker, which asks first.
//
//   node tests/e2e/operations.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/operations
import { execFileSync, spawn } from 'node:child_process';

import { By, Key } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  shot,
  sleep,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
             user: process.env.PELMAR_PG_USER, password: process.env.PELMAR_PG_PASSWORD };
const my = { host: process.env.PELMAR_MY_HOST ?? '127.0.0.1', port: Number(process.env.PELMAR_MY_PORT),
             user: process.env.PELMAR_MY_USER, password: process.env.PELMAR_MY_PASSWORD };
const pgEnv = { ...process.env, PGPASSWORD: pg.password };

function psql(sql) {
  return execFileSync('psql', ['-X', '-At', '-v', 'ON_ERROR_STOP=1', '-h', pg.host, '-p', String(pg.port), '-U',
                               pg.user, '-d', scenarioDatabase(), '-c', sql], { encoding: 'utf8', env: pgEnv }).trim();
}

// A psql session kept open on stdin: its statements run as they are written.
function openSession(name) {
  const child = spawn('psql', ['-X', '-q', '-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', scenarioDatabase()],
                      { env: { ...pgEnv, PGAPPNAME: name }, stdio: ['pipe', 'ignore', 'ignore'] });
  return { child, send: (sql) => child.stdin.write(`${sql}\n`) };
}

async function waitFor(driver, what, condition) {
  await driver.wait(condition, kStepMs, what);
}

async function save(driver, args) {
  const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args });
  check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
}

async function open(driver, name) {
  if ((await driver.findElements(By.css('.rail-add'))).length > 0) await click(driver, '.rail-add');
  const search = await find(driver, '#launcher-search');
  await search.clear();
  await search.sendKeys(name, Key.ENTER);
  await find(driver, '[data-test="open-activity"]');
}

async function palette(driver, label) {
  await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
  const input = await find(driver, '.palette input');
  await input.sendKeys(label);
  await sleep(200);
  await input.sendKeys(Key.ENTER);
}

async function scenario({ driver }) {
  await driver.manage().window().setRect({ width: 1280, height: 800 });
  const sessions = [];
  const base = { color: 'gray', isProduction: false, readOnly: false, ssh: null };
  const steps = {
    async setup() {
      psql(`DROP TABLE IF EXISTS ops_e2e; CREATE TABLE ops_e2e (id int PRIMARY KEY, v int);
            INSERT INTO ops_e2e SELECT g, g FROM generate_series(1, 1000) g;
            CREATE EXTENSION IF NOT EXISTS pg_stat_statements;`);
      psql('SELECT pg_stat_statements_reset()');
      psql('DROP DATABASE IF EXISTS ops_e2e_bare');
      psql('CREATE DATABASE ops_e2e_bare');
      for (let run = 0; run < 5; run += 1) psql('SELECT count(*) FROM ops_e2e');
      await rootKind(driver, 'main');
      await save(driver, { config: { ...base, id: 'ops-pg', name: 'Ops PG', engine: 'postgres', host: pg.host,
                                     port: pg.port, username: pg.user, database: scenarioDatabase() },
                           password: pg.password, sshSecret: null });
      await save(driver, { config: { ...base, id: 'ops-pg-bare', name: 'Ops PG bare', engine: 'postgres', host: pg.host,
                                     port: pg.port, username: pg.user, database: 'ops_e2e_bare' },
                           password: pg.password, sshSecret: null });
      await save(driver, { config: { ...base, id: 'ops-my', name: 'Ops Maria', engine: 'mysql', host: my.host,
                                     port: my.port, username: my.user, database: null },
                           password: my.password, sshSecret: null });
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await sleep(500);
    },
    async blockedSessionUnderItsBlocker() {
      const holder = openSession('e2e-holder');
      sessions.push(holder);
      holder.send('BEGIN; UPDATE ops_e2e SET v = -1 WHERE id = 1;');
      await sleep(500);
      const waiter = openSession('e2e-waiter');
      sessions.push(waiter);
      waiter.send('UPDATE ops_e2e SET v = -2 WHERE id = 1;');
      await sleep(500);
      await open(driver, 'Ops PG');
      await click(driver, '[data-test="open-activity"]');
      await find(driver, '[data-test="blocking-card"]');
      const rows = await driver.executeScript(`
        return [...document.querySelectorAll('[data-test=blocking-card] tbody tr')]
          .map((row) => [row.cells[0].innerText.trim(), row.cells[2].innerText.trim()]);`);
      const holderRow = rows.findIndex(([, app]) => app === 'e2e-holder');
      const waiterRow = rows.findIndex(([, app]) => app === 'e2e-waiter');
      check(holderRow >= 0 && waiterRow > holderRow, `blocking rows: ${JSON.stringify(rows)}`);
      check(/blocks 1/i.test(rows[holderRow][0]) && /^└/.test(rows[waiterRow][0]), `tree cells: ${JSON.stringify(rows)}`);
      await shot(driver, '01-blocking');
    },
    async terminateAsksFirst() {
      const holderPid = psql("SELECT pid FROM pg_stat_activity WHERE application_name = 'e2e-holder'");
      await click(driver, `[data-test="blocking-card"] tr[data-session="${holderPid}"] [data-kill="terminate"]`);
      await waitForText(driver, '.modal-panel h2', new RegExp(`Terminate session ${holderPid}`), 'the question');
      await shot(driver, '02-terminate-question');
      check(psql(`SELECT count(*) FROM pg_stat_activity WHERE pid = ${holderPid}`) === '1', 'terminated before the answer');
      await click(driver, '.modal-foot .btn-danger');
      await waitFor(driver, 'the holder was not terminated', async () =>
        psql(`SELECT count(*) FROM pg_stat_activity WHERE pid = ${holderPid}`) === '0');
      await waitFor(driver, 'the blocking card stayed', async () =>
        (await driver.findElements(By.css('[data-test="blocking-card"]'))).length === 0);
      await shot(driver, '03-after-terminate');
    },
    async topQueriesAndAMeasuredPlan() {
      await palette(driver, 'Top queries');
      await find(driver, '[data-test="queries-table"] [data-test="top-query"]');
      const statements = await driver.executeScript(
        "return [...document.querySelectorAll('[data-test=top-query] td:first-child')].map((cell) => cell.title)");
      const index = statements.findIndex((sql) => /^SELECT count\(\*\) FROM ops_e2e$/.test(sql));
      check(index >= 0, `the fixture statement is not among the top queries: ${statements.slice(0, 5).join(' | ')}`);
      await shot(driver, '04-top-queries');
      const explainButtons = await driver.findElements(By.css('[data-test="top-explain"]'));
      await driver.executeScript('arguments[0].scrollIntoView({ block: "center" }); arguments[0].click()',
                                 explainButtons[index]);
      await find(driver, '#explain-title');
      await waitFor(driver, 'the estimated plan did not draw', async () =>
        (await driver.findElements(By.css('[data-testid="explain-body"] .plan-tree, [data-testid="explain-error"]'))).length > 0);
      const analyze = await driver.findElement(By.xpath("//button[normalize-space(.)='Analyze']"));
      await analyze.click();
      await waitForText(driver, '[data-testid="explain-body"]', /ran in .*rolled back|execution/, 'the measured plan');
      await shot(driver, '05-measured-plan');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      const openButtons = await driver.findElements(By.css('[data-test="top-open"]'));
      const before = psql("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query = 'SELECT count(*) FROM ops_e2e'");
      await driver.executeScript('arguments[0].scrollIntoView({ block: "center" }); arguments[0].click()',
                                 openButtons[index]);
      await waitFor(driver, 'the statement did not open in a query tab', async () =>
        /From Top queries/.test(await driver.executeScript(
          "return [...document.querySelectorAll('.cm-content')].map((editor) => editor.innerText).join('\\n')")));
      await sleep(500);
      const after = psql("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query = 'SELECT count(*) FROM ops_e2e'");
      check(before === after, `opening the statement ran it (${before} → ${after} calls)`);
      await shot(driver, '06-opened-in-a-tab');
    },
    async serverOverview() {
      await palette(driver, 'Server overview');
      await waitForText(driver, '[data-test="server-summary"] h3', /PostgreSQL/, 'the version');
      await find(driver, '[data-test="server-settings"] tbody tr');
      await shot(driver, '07-server');
    },
    async topQueriesWithoutTheExtension() {
      await open(driver, 'Ops PG bare');
      await palette(driver, 'Top queries');
      await waitFor(driver, 'the setup steps did not show', async () => /CREATE EXTENSION pg_stat_statements/.test(
        await driver.executeScript(
          "return [...document.querySelectorAll('[data-test=queries-unavailable]')].map((card) => card.innerText).join()")));
      await shot(driver, '08-top-queries-without-extension');
    },
    async mariadbWithoutStatistics() {
      await open(driver, 'Ops Maria');
      await click(driver, '[data-test="open-activity"]');
      await find(driver, '[data-test="sessions-card"]');
      await shot(driver, '09-maria-activity');
      await palette(driver, 'Top queries');
      await find(driver, '[data-test="queries-unavailable"], [data-test="queries-table"]');
      await shot(driver, '10-maria-top-queries');
      await palette(driver, 'Server overview');
      await waitFor(driver, 'the MariaDB version did not show', async () => /MariaDB/.test(await driver.executeScript(
        "return [...document.querySelectorAll('[data-test=server-summary] h3')].map((title) => title.innerText).join()")));
      await driver.manage().window().setRect({ width: 980, height: 620 });
      await shot(driver, '11-maria-server-minimum-size');
      await driver.manage().window().setRect({ width: 1280, height: 800 });
    },
  };
  try {
    await runSteps(driver, steps);
  } finally {
    for (const session of sessions) session.child.kill();
    psql('DROP TABLE IF EXISTS ops_e2e');
    psql('DROP DATABASE IF EXISTS ops_e2e_bare WITH (FORCE)');
  }
}

await runWindowTest(scenario);
