// End-to-end check of the window's replies to commands answered late: a table's first sample held on another
// session's lock past ten seconds (where the window once died at the next reply), the last one until it gives up at
// its time limit, then more calls, twenty times; the window's process stays the same and every call gets its one
// answer. The page is the program's own, with its data map loaded from the sidebar. In every other round the page is
// quiet while the sample waits, long enough for WebKit to let go of the context it took the sample's message in; in
// the rest the back end sends it an event (a file added to the query library) that its listeners answer with calls.
//
//   node tests/e2e/late_replies.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/late_replies
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  check,
  click,
  clickButton,
  kStepMs,
  noModal,
  pgLockTable,
  pgSql,
  rootKind,
  runSteps,
  runWindowTest,
  saveAndOpenConnection,
  scenarioDatabase,
  find,
  shot,
  waitForPage,
} from './harness.mjs';

const kRounds = 20;
// Past the ten seconds after which, as seen in use, the next reply once aborted the window.
const kHeldSeconds = 11;
// WebKit lets go of the context it reads the page's values in once it has been unused for ten seconds; the open
// connection's health check (every twelve) uses it, so only a wait this long is sure to outlast it.
const kQuietHeldSeconds = 23;
const kWideColumns = 40;
const kReadLimitSeconds = 30;
const pastItsLimit = (round) => round === kRounds;
// In a quiet round the page sends nothing while the sample waits: WebKit lets go of the context it reads the page's
// values in after ten idle seconds, and an answer made in the released one damaged the window's heap.
const quiet = (round) => round % 2 === 1;

const kConnection = 'late-pg';
const held = (round) => `lr_held_${round}`;
const next = (round) => `lr_next_${round}`;

// Each held table is wide, so its sample's answer is an object of many names, handed to the page as one.
function fixture() {
  const columns = Array.from({ length: kWideColumns }, (_, i) => `c${i} text`).join(', ');
  const values = Array.from({ length: kWideColumns }, (_, i) => `'v${i}-' || n`).join(', ');
  const tables = [];
  for (let round = 1; round <= kRounds; round += 1) {
    tables.push(`DROP TABLE IF EXISTS ${next(round)}; CREATE TABLE ${next(round)} (id integer PRIMARY KEY, label text);
      INSERT INTO ${next(round)} VALUES (${round}, '${next(round)}');
      DROP TABLE IF EXISTS ${held(round)};
      CREATE TABLE ${held(round)} (id integer PRIMARY KEY, label text, ${columns});
      INSERT INTO ${held(round)} SELECT n, '${held(round)}', ${values} FROM generate_series(1, 25) n;`);
  }
  return tables.join('\n');
}

// Sends calls from the page and keeps what each got: its answers (a call answered twice would show two) and
// whether it was settled as a failure of the host.
const kInstallCalls = `
  window.__lateCalls = { sent: [], answers: {} };
  window.__lateSend = (key, message) => {
    window.__lateCalls.sent.push(key);
    window.__lateCalls.answers[key] = [];
    window.webkit.messageHandlers.pelmar.postMessage(message).then(
      (answer) => window.__lateCalls.answers[key].push(typeof answer === 'string' ? JSON.parse(answer) : answer),
      (error) => window.__lateCalls.answers[key].push({ hostRejected: String(error) }));
  };
  window.__lateCalls.page = Math.random();`;

function sampleOf(table) {
  return { kind: 'invoke', cmd: 'datamap_sample', args: { id: kConnection, node: `t:public.${table}` } };
}

async function calls(driver) {
  return driver.executeScript('return window.__lateCalls');
}

async function send(driver, key, message) {
  await driver.executeScript('window.__lateSend(arguments[0], arguments[1])', key, message);
}

function checkSample(answers, key, table) {
  const got = answers[key];
  check(got.length === 1, `${key} was answered ${got.length} times: ${JSON.stringify(got)}`);
  check(got[0]?.ok === true && JSON.stringify(got[0].value).includes(table),
        `${key} answered ${JSON.stringify(got[0]).slice(0, 300)}`);
}

// Given up at the sample's own time limit, which covers the read-only check that waits on the same lock.
const kSampleTimedOut = `the query took longer than ${kReadLimitSeconds} seconds and was cancelled`;
function checkTimedOut(answers, key) {
  const got = answers[key];
  check(got.length === 1 && got[0]?.ok === false && got[0].error?.kind === 'timeout'
        && String(got[0].error?.message).startsWith(kSampleTimedOut),
        `${key} was answered ${JSON.stringify(got).slice(0, 300)}`);
}

async function openImpact(driver, table) {
  await driver.executeScript(`document.querySelector('.table-row[data-table$=".${table}"]')
    .dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 120, clientY: 200 }))`);
  await click(driver, '.menu-item[data-action="impact"]');
  await waitForPage(driver, '.modal-panel', new RegExp(`Impact of changing ${table}[\\s\\S]*Used by`), 'the impact');
  await clickButton(driver, '.modal-foot', 'Close');
  await noModal(driver);
}

const savedRow = (round) => `[data-testid=saved-tree] .query-row[data-rel="round ${round}.sql"]`;

async function scenario({ driver, work }) {
  const library = join(work, 'home', 'Pelmar Queries');
  pgSql(fixture());
  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               user: process.env.PELMAR_PG_USER, password: process.env.PELMAR_PG_PASSWORD };
  const saveConfig = {
    config: { color: 'gray', isProduction: false, ssh: null, id: kConnection, name: 'Late PG', engine: 'postgres',
              host: pg.host, port: pg.port, username: pg.user, database: scenarioDatabase() },
    password: pg.password, sshSecret: null,
  };
  const waitedLongEnough = (table, seconds) => pgSql(`SELECT count(*) FROM pg_stat_activity
    WHERE wait_event_type = 'Lock' AND query ILIKE '%${table}%'
      AND now() - query_start > interval '${seconds} seconds'`) !== '0';
  let page;

  await runSteps(driver, {
    async open() {
      await rootKind(driver, 'main');
      await saveAndOpenConnection(driver, saveConfig);
      await find(driver, `.table-row[data-table$=".${held(1)}"]`);
      // The data map, as the page loads it for a table's impact.
      await openImpact(driver, next(kRounds));
      if ((await driver.findElements({ css: '[data-testid=saved-tree]' })).length === 0) {
        await click(driver, '[data-action="toggle-saved"]');
      }
      await find(driver, '[data-testid=saved-tree]');
      await driver.executeScript(kInstallCalls);
      page = (await calls(driver)).page;
    },
    async lateAnswersThenMoreCalls() {
      for (let round = 1; round <= kRounds; round += 1) {
        const lock = pgLockTable(held(round));
        try {
          await lock.held;
          await send(driver, `held-${round}`, sampleOf(held(round)));
          if (!quiet(round)) {
            writeFileSync(join(library, `round ${round}.sql`), `SELECT ${round} AS round;\n`);
            await find(driver, savedRow(round));
          }
          const seconds = quiet(round) ? kQuietHeldSeconds : kHeldSeconds;
          await driver.wait(async () => waitedLongEnough(held(round), seconds), kStepMs * 3,
                            `round ${round}: the sample never waited on the lock for ${seconds} s`);
          if (pastItsLimit(round)) {
            await driver.wait(async () => (await calls(driver)).answers[`held-${round}`].length > 0,
                              (kReadLimitSeconds + 20) * 1000, `round ${round}: the held sample never gave up`);
          }
        } finally {
          await lock.release();
        }
        await driver.wait(async () => (await calls(driver)).answers[`held-${round}`].length > 0, kStepMs,
                          `round ${round}: the held sample was never answered`);
        await send(driver, `next-${round}`, sampleOf(next(round)));
        await send(driver, `again-${round}`, sampleOf(held(round)));
        await send(driver, `label-${round}`, { kind: 'window', op: 'label' });
        await driver.wait(async () => {
          const { answers } = await calls(driver);
          return [`next-${round}`, `again-${round}`, `label-${round}`].every((key) => answers[key].length > 0);
        }, kStepMs, `round ${round}: the calls after the late answer were not all answered`);
        const now = await calls(driver);
        check(now.page === page, `round ${round}: the page was loaded again`);
        if (pastItsLimit(round)) checkTimedOut(now.answers, `held-${round}`);
        else checkSample(now.answers, `held-${round}`, held(round));
        checkSample(now.answers, `next-${round}`, next(round));
        checkSample(now.answers, `again-${round}`, held(round));
        const label = now.answers[`label-${round}`];
        check(label.length === 1 && label[0]?.ok === true && label[0].value === 'main',
              `round ${round}: the label answered ${JSON.stringify(label)}`);
      }
      const { sent, answers } = await calls(driver);
      check(sent.length === kRounds * 4 && sent.every((key) => answers[key].length === 1),
            `calls sent ${sent.length}, answered once ${sent.filter((key) => answers[key].length === 1).length}`);
      await shot(driver, '01-after-twenty-late-answers');
    },
  });
}

await runWindowTest(scenario, { wholeRunMs: 840_000 });
