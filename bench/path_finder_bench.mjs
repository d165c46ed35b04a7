// Measures the join-path finder in the real window on a map of 2,000 tables: from picking "Find join path…" in
// the palette until both table pickers hold every table and each has been opened on its rows in order, with the
// graph read into the page's store on the way. Reports that time, the longest gap between animation frames meanwhile
// and the longest task of the page's thread (a message posted to itself waiting its turn), medians of the runs. A
// frame gap also holds what WebKit's other threads take to put a frame on screen (with composited layers, all of it
// on the first opening). The back end's map is built once before, so the figure is the page's work and the transfer.
// A benchmark, not a test; its targets are 500 ms and no frame gap over 50 ms.
//
// With the test servers up (a display, the test PostgreSQL and WebKitWebDriver):
//   tests/services/run_with_services.sh node bench/path_finder_bench.mjs --binary build/pelmar \
//       [--artifacts build/bench-artifacts/path_finder] [--tables 2000] [--runs 3] [--map-ms 180000]
import os from 'node:os';

import {
  check, find, option, pgSql, pgSqlIn, rootKind, runSteps, runWindowTest, saveAndOpenConnection,
  typeInto,
} from '../tests/e2e/harness.mjs';

const kTables = Number(option('--tables', '2000'));
// The map shows at most this many tables ("showing 2,000 of 10,000 tables"), so the pickers hold no more.
const kMapTables = Math.min(kTables, 2000);
const kRuns = Math.max(1, Number(option('--runs', '3')));
const kDatabase = 'pelmar_path_finder_bench';
const kMapBuildMs = Number(option('--map-ms', '180000'));
const kControlKey = '\uE009'; // WebDriver's Control

// A chain of tables, each pointing at the one before, in schemas of 100, so the map has links and schemas to sort.
// Made a thousand per transaction: one transaction holding the locks of 10,000 runs out of the server's lock table.
const kTablesPerBatch = 1000;
function tablesSql(first, last) {
  return `DO $$
    BEGIN
      FOR s IN ${Math.floor(first / 100)}..${Math.floor(last / 100)} LOOP
        EXECUTE format('CREATE SCHEMA IF NOT EXISTS s%s', s);
      END LOOP;
      FOR i IN ${first}..${last} LOOP
        EXECUTE format('CREATE TABLE s%s.t%s (id integer PRIMARY KEY, prev_id integer %s, name text, amount numeric)',
                       i / 100, i, CASE WHEN i = 0 THEN '' ELSE format('REFERENCES s%s.t%s (id)', (i - 1) / 100, i - 1) END);
      END LOOP;
    END $$;`;
}

// Page code both scripts start with: the longest gap between animation frames until stopped, and the longest the
// page's thread kept a message to itself waiting.
const kWatchFrames = `
  function watchFrames() {
    let last = performance.now();
    let longest = 0;
    let running = true;
    const tick = (now) => {
      longest = Math.max(longest, now - last);
      last = now;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const channel = new MessageChannel();
    let answered = performance.now();
    let task = 0;
    channel.port1.onmessage = () => {
      const now = performance.now();
      task = Math.max(task, now - answered);
      answered = now;
      if (running) channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
    return { stop: () => { running = false; channel.port1.close(); return { longest, task }; } };
  }
`;

// Runs in the page: waits until it has drawn frames without a gap over 50 ms for half a second (at most 20 s), so
// what the reload started (the sidebar's tables, the connection's first reads) isn't counted as the finder's.
const kSettleScript = `
  const done = arguments[arguments.length - 1];
  const started = performance.now();
  let last = started;
  let calm = started;
  let longest = 0;
  const tick = (now) => {
    const gap = now - last;
    last = now;
    longest = Math.max(longest, gap);
    if (gap > 50) calm = now;
    if (now - calm >= 500 || now - started > 20000) done({ ms: now - started, longest });
    else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
`;

// Runs in the page: the graph's call alone through the bridge, for comparison.
const kGraphCallScript = `${kWatchFrames}
  const done = arguments[arguments.length - 1];
  const frames = watchFrames();
  const started = performance.now();
  window.webkit.messageHandlers.pelmar.postMessage({ kind: 'invoke', cmd: 'datamap_graph',
                                                     args: { id: arguments[0], refresh: false } })
    .then((answer) => {
      // A big answer comes as its JSON text, which the page parses.
      const text = typeof answer === 'string' ? answer : JSON.stringify(answer);
      if (typeof answer === 'string') JSON.parse(answer);
      const ms = performance.now() - started;
      requestAnimationFrame(() => done({ ms, ...frames.stop(), bytes: text.length }));
    });
`;

// Runs in the page: clicks the palette's entry, waits until both pickers hold every table, then opens each and
// reads its first and last rows, which must be in order.
const kPageScript = `${kWatchFrames}
  const [expected, done] = [arguments[0], arguments[arguments.length - 1]];
  const item = [...document.querySelectorAll('.palette-item')].find((entry) => entry.textContent.includes('Find join path'));
  if (!item) { done({ error: 'no palette entry' }); return; }
  const frames = watchFrames();
  const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
  const inOrder = (labels) => labels.every((label, index) => index === 0 || collator.compare(labels[index - 1], label) <= 0);
  const afterPaint = () => new Promise((next) => requestAnimationFrame(() => requestAnimationFrame(next)));
  const rowsOf = (picker) => [...picker.querySelectorAll('[role="option"]')];
  async function openAndRead(picker) {
    const field = picker.querySelector('input');
    field.focus();
    field.click();
    await afterPaint();
    const first = rowsOf(picker);
    const list = picker.querySelector('[role="listbox"]');
    if (!list || first.length === 0 || first[0].getAttribute('aria-setsize') !== String(expected)) return null;
    list.scrollTop = list.scrollHeight;
    await afterPaint();
    const last = rowsOf(picker);
    const atEnd = last[last.length - 1]?.getAttribute('aria-posinset') === String(expected);
    const labels = [...first, ...last].map((row) => row.textContent.trim());
    return { sorted: atEnd && inOrder(first.map((row) => row.textContent.trim())) && inOrder(last.map((row) => row.textContent.trim())) && collator.compare(labels[0], labels[labels.length - 1]) < 0 };
  }
  const started = performance.now();
  item.click();
  const check = async () => {
    const pickers = [...document.querySelectorAll('.pf-from, .pf-to')];
    const ready = pickers.length === 2 && pickers.every((picker) => Number(picker.dataset.count) === expected);
    if (!ready) { if (performance.now() - started > 60000) done({ error: 'the pickers never filled' }); else setTimeout(check, 5); return; }
    const filled = performance.now() - started;
    const read = [];
    for (const picker of pickers) read.push(await openAndRead(picker));
    const elapsed = performance.now() - started;
    if (read.some((one) => one === null)) { done({ error: 'a picker did not open on its rows' }); return; }
    done({ filled, elapsed, ...frames.stop(), sorted: read.every((one) => one.sorted) });
  };
  check();
`;

async function scenario(context) {
  const { driver } = context;
  pgSql(`DROP DATABASE IF EXISTS ${kDatabase}`);
  pgSql(`CREATE DATABASE ${kDatabase}`);
  const made = Date.now();
  for (let first = 0; first < kTables; first += kTablesPerBatch)
    pgSqlIn(kDatabase, tablesSql(first, Math.min(kTables, first + kTablesPerBatch) - 1));
  console.log(`${kTables} tables made in ${Date.now() - made} ms`);
  const saveConfig = {
    config: { color: 'gray', isProduction: false, ssh: null, id: 'pf-bench', name: 'Path finder bench',
              engine: 'postgres', host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
              username: process.env.PELMAR_PG_USER, database: kDatabase },
    password: process.env.PELMAR_PG_PASSWORD, sshSecret: null,
  };
  const results = [];
  try {
    await runSteps(driver, {
      async open() {
        await rootKind(driver, 'main');
        await saveAndOpenConnection(driver, saveConfig);
        await find(driver, '.table-row');
      },
      // Straight through the bridge, however long the back end takes: the finder asks once and shows nothing
      // when that first ask fails, as a cold map of 10,000 tables did.
      async buildTheMap() {
        const started = Date.now();
        await driver.manage().setTimeouts({ script: kMapBuildMs });
        const failure = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
          window.webkit.messageHandlers.pelmar.postMessage({ kind: 'invoke', cmd: 'datamap_graph',
                                                             args: { id: arguments[0], refresh: false } })
            .then((answer) => {
              const text = typeof answer === 'string' ? answer : JSON.stringify(answer);
              done(text.startsWith('{"ok":true') ? '' : text.slice(0, 300));
            }, (error) => done(String(error)));`, 'pf-bench');
        check(failure === '', `the map was not built: ${failure}`);
        console.log(`map built in ${Date.now() - started} ms (back end, cold)`);
      },
    });
    for (let run = 0; run < kRuns; run++) {
      // A reload empties the page's stores; the back end keeps the map it built.
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await find(driver, '.table-row');
      await driver.manage().setTimeouts({ script: 90_000 });
      await driver.actions().keyDown(kControlKey).sendKeys('k').keyUp(kControlKey).perform();
      await typeInto(driver, '#palette-input', 'join path');
      await find(driver, '.palette-item');
      const settled = await driver.executeAsyncScript(kSettleScript);
      console.log(`run ${run + 1}: the reloaded page settled in ${settled.ms.toFixed(0)} ms ` +
                  `(longest frame gap meanwhile ${settled.longest.toFixed(0)} ms)`);
      const call = await driver.executeAsyncScript(kGraphCallScript, 'pf-bench');
      console.log(`run ${run + 1}: datamap_graph alone ${call.ms.toFixed(0)} ms, ${call.bytes} bytes of JSON, ` +
                  `longest frame gap ${call.longest.toFixed(0)} ms, longest task ${call.task.toFixed(0)} ms`);
      const result = await driver.executeAsyncScript(kPageScript, kMapTables);
      check(!result.error, result.error);
      check(result.sorted, 'the pickers are not in order');
      results.push(result);
      console.log(`run ${run + 1}: pickers filled in ${result.filled.toFixed(0)} ms, both opened on sorted rows in ` +
                  `${result.elapsed.toFixed(0)} ms, longest frame gap ${result.longest.toFixed(0)} ms, longest task ` +
                  `${result.task.toFixed(0)} ms`);
    }
  } finally {
    pgSql(`DROP DATABASE IF EXISTS ${kDatabase} WITH (FORCE)`);
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const summary = (key) => `median ${median(results.map((result) => result[key])).toFixed(0)} ms, worst ` +
    `${Math.max(...results.map((result) => result[key])).toFixed(0)} ms`;
  console.log(`${kRuns} runs, ${kTables} tables, load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores:`);
  console.log(`  pickers opened on sorted rows: ${summary('elapsed')} (target 500 ms)`);
  console.log(`  longest frame gap: ${summary('longest')} (target 50 ms)`);
  console.log(`  longest task of the page's thread: ${summary('task')}`);
}

await runWindowTest(scenario);
