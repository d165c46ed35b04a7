// Measures the result grid in the real window: 10,000 rows of a PostgreSQL result streamed by `run_query`
// (its "query:rows" batches appended to the grid as they arrive), then a scroll through all of them, one
// step per frame. Reports the time between animation frames during each phase, beside a second of the page
// at rest and the same scroll over a static list of plain lines. A benchmark, not a test.
//
// With the test servers up (a display, the test PostgreSQL and WebKitWebDriver):
//   tests/services/run_with_services.sh node bench/grid_frames_bench.mjs --binary build/pelmar \
//       [--artifacts build/bench-artifacts/grid] [--rows 10000] [--columns 12] [--rounds 3]
//
// Each round streams and scrolls again in the same window; the last lines give the medians of the rounds'
// frames a second (frames over the phase's time) beside the machine's load.
//
// The rows land in the grid component of a table tab, switched to the query results' mode (client-side sort
// and filters, numbers formatted): the scenario opens a table, then hands that grid the stream of a SELECT
// over generate_series.
import { execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';

import {
  check, click, find, postToHost, rootKind, runSteps, runWindowTest, typeInto,
} from '../tests/e2e/harness.mjs';

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}

const kRows = Number(option('--rows', '10000'));
const kColumns = Math.max(4, Number(option('--columns', '12')));
const kScrollRowsPerFrame = 30;
const kRounds = Math.max(1, Number(option('--rounds', '3')));
const kEnterKey = '\uE007'; // WebDriver's Enter

function pgSql(sql) {
  return execFileSync('psql', ['-X', '-At', '-v', 'ON_ERROR_STOP=1', '-h', process.env.PELMAR_PG_HOST, '-p',
                               process.env.PELMAR_PG_PORT, '-U', process.env.PELMAR_PG_USER, '-d', 'postgres', '-c', sql],
                      { encoding: 'utf8', env: { ...process.env, PGPASSWORD: process.env.PELMAR_PG_PASSWORD } });
}

function streamedSql() {
  const extra = Array.from({ length: kColumns - 4 }, (_, index) =>
    index % 2 === 0 ? `md5((n + ${index})::text) AS text_${index}` : `(n * ${index + 1})::numeric(18,4) AS num_${index}`);
  return `SELECT n AS id, 'row ' || n AS name, n * 1.25 AS amount, 9007199254740993 + n AS big, ${extra.join(', ')}
          FROM generate_series(1, ${kRows}) AS n`;
}

// Runs in the page: finds the grid component of the open table tab, feeds it the query's events as a result
// grid's owner would (a new rows list per batch), and records frame times.
const kPageScript = `
  const [sql, connectionId, scrollStep, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
  function findComponent(vnode, name) {
    if (!vnode) return null;
    const component = vnode.component;
    if (component) {
      if (component.type.__name === name) return component;
      return findComponent(component.subTree, name);
    }
    if (Array.isArray(vnode.children)) {
      for (const child of vnode.children) {
        const found = findComponent(child, name);
        if (found) return found;
      }
    }
    return null;
  }
  const grid = findComponent(document.querySelector('#app')._vnode, 'ResultGrid');
  if (!grid) { done({ error: 'no grid in the page' }); return; }
  // The grid as the query results use it: client-side sort and filters, numbers formatted.
  const props = grid.props;
  props.serverSide = false;
  props.formatNumbers = true;
  props.editable = false;
  props.rows = [];
  props.running = true;
  const queryId = 'bench-' + Date.now();
  const frames = { idle: [], append: [], scroll: [], between: [], static: [] };
  let phase = 'idle';
  let last = performance.now();
  let rows = 0;
  let batches = 0;
  let started = performance.now();
  let streamedMs = 0;
  const gridMs = [];
  function tick(now) {
    frames[phase].push(now - last);
    last = now;
    if (phase !== 'done') requestAnimationFrame(tick);
  }
  requestAnimationFrame((now) => { last = now; requestAnimationFrame(tick); });
  const deliver = window.__pelmarEvent;
  window.__pelmarEvent = (event, payload) => {
    if (payload && payload.queryId === queryId) {
      if (event === 'query:columns') props.columns = payload.columns;
      else if (event === 'query:rows') {
        // The grid's own work per batch: the assignment and Vue's render, which runs in the microtask queued first.
        const before = performance.now();
        props.rows = props.rows.concat(payload.rows);
        Promise.resolve().then(() => { gridMs.push(performance.now() - before); });
        rows += payload.rows.length;
        batches += 1;
      }
      else if (event === 'query:done' || event === 'query:error') {
        streamedMs = performance.now() - started;
        props.running = false;
        if (event === 'query:error') { phase = 'done'; done({ error: JSON.stringify(payload.error) }); return; }
        requestAnimationFrame(() => requestAnimationFrame(scroll));
      }
    }
    if (deliver) deliver(event, payload);
  };
  // The grid's own work per scroll step: from the scroll event (caught first, on the document) to the end of
  // Vue's render, which runs in the microtasks after the grid's listener, before a listener added after it.
  const scrollMs = [];
  function timeScrollSteps(scroller) {
    let before = null;
    document.addEventListener('scroll', () => { before = performance.now(); }, true);
    scroller.addEventListener('scroll', () => {
      if (before !== null) scrollMs.push(performance.now() - before);
      before = null;
    });
  }
  function scroll() {
    const scroller = document.querySelector('.data-grid .grid-scroller');
    timeScrollSteps(scroller);
    phase = 'scroll';
    last = performance.now();
    const step = () => {
      const bottom = scroller.scrollHeight - scroller.clientHeight;
      if (scroller.scrollTop >= bottom - 1) {
        // Building the static list takes a frame of its own, which is neither list's scroll.
        phase = 'between';
        const cells = document.querySelectorAll('.data-grid tr.grid-row td').length;
        scrollStatic(() => done({ rows, batches, streamedMs, frames, cells, gridMs, scrollMs }));
        return;
      }
      scroller.scrollTop = Math.min(bottom, scroller.scrollTop + scrollStep);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }
  // A second of the page at rest first: what a frame costs on this display without the grid changing.
  setTimeout(() => { phase = 'append'; startRun(); }, 1000);
  // For comparison: the same scroll over a static list of as many plain lines laid over the grid.
  function scrollStatic(finish) {
    const scroller = document.querySelector('.data-grid .grid-scroller');
    const box = scroller.getBoundingClientRect();
    const pane = document.createElement('div');
    Object.assign(pane.style, { position: 'fixed', left: box.left + 'px', top: box.top + 'px', width: box.width + 'px',
                                height: box.height + 'px', overflow: 'auto', background: 'var(--bg1)', zIndex: 50 });
    const lines = [];
    for (let line = 0; line < rows; line++) lines.push('<div style="height:34px;white-space:nowrap">row ' + line + ' · static text of about the width of a grid row, with a few numbers 1234.5678 9007199254740993</div>');
    pane.innerHTML = lines.join('');
    document.body.appendChild(pane);
    requestAnimationFrame(() => {
      phase = 'static';
      last = performance.now();
      const step = () => {
        const bottom = pane.scrollHeight - pane.clientHeight;
        if (pane.scrollTop >= bottom - 1) { phase = 'done'; pane.remove(); finish(); return; }
        pane.scrollTop = Math.min(bottom, pane.scrollTop + scrollStep);
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
  }
  function startRun() {
  started = performance.now();
  window.webkit.messageHandlers.pelmar.postMessage({
    kind: 'invoke', cmd: 'run_query',
    args: { id: connectionId, sql, queryId, tabId: 'bench-tab', params: null },
  }).then((answer) => { if (!answer || answer.ok !== true) { phase = 'done'; done({ error: JSON.stringify(answer) }); } });
  }
`;

function summary(deltas) {
  const sorted = [...deltas].sort((left, right) => left - right);
  const at = (share) => sorted[Math.min(sorted.length - 1, Math.floor(share * sorted.length))] ?? 0;
  const mean = sorted.reduce((total, value) => total + value, 0) / Math.max(1, sorted.length);
  return `${sorted.length} frames, mean ${mean.toFixed(1)} ms, median ${at(0.5).toFixed(1)} ms, ` +
    `p95 ${at(0.95).toFixed(1)} ms, max ${at(1).toFixed(1)} ms`;
}

function framesPerSecond(deltas) {
  const total = deltas.reduce((sum, value) => sum + value, 0);
  return total > 0 ? (1000 * deltas.length) / total : 0;
}

async function scenario({ driver }) {
  pgSql('DROP TABLE IF EXISTS bench_anchor; CREATE TABLE bench_anchor (id int PRIMARY KEY)');
  const steps = {
    async open() {
      await rootKind(driver, 'main');
      const saved = await postToHost(driver, {
        kind: 'invoke', cmd: 'save_connection',
        args: {
          config: { id: 'bench-pg', name: 'Bench PG', engine: 'postgres', color: 'gray', isProduction: false,
                    ssh: null, host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
                    username: process.env.PELMAR_PG_USER, database: 'postgres' },
          password: process.env.PELMAR_PG_PASSWORD, sshSecret: null,
        },
      });
      check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
      await driver.navigate().refresh();
      await typeInto(driver, '#launcher-search', 'Bench PG');
      await (await find(driver, '#launcher-search')).sendKeys(kEnterKey);
      await click(driver, '.table-row[data-table$="bench_anchor"]');
      await find(driver, '.data-grid .grid-scroller');
      await driver.wait(
        async () => driver.executeScript("return document.querySelector('.data-grid .loading') === null"), 20_000);
    },
    async measure() {
      await driver.manage().setTimeouts({ script: 240_000 });
      const rates = { append: [], scroll: [], static: [] };
      for (let round = 1; round <= kRounds; round++) {
        console.log(`round ${round} of ${kRounds}, load ${loadavg().map((load) => load.toFixed(2)).join(' ')}`);
        const result = await driver.executeAsyncScript(kPageScript, streamedSql(), 'bench-pg', 34 * kScrollRowsPerFrame);
        check(!result.error, `the run failed: ${result.error}`);
        console.log(`rows ${result.rows} in ${result.batches} batches, streamed in ${result.streamedMs.toFixed(0)} ms, ` +
                    `${kColumns} columns`);
        const gridTotal = result.gridMs.reduce((total, value) => total + value, 0);
        console.log(`grid work per batch: mean ${(gridTotal / Math.max(1, result.gridMs.length)).toFixed(1)} ms, ` +
                    `total ${gridTotal.toFixed(0)} ms of the stream`);
        console.log(`idle: ${summary(result.frames.idle)}`);
        console.log(`append: ${summary(result.frames.append)}`);
        console.log(`scroll: ${summary(result.frames.scroll)} (${kScrollRowsPerFrame} rows per frame)`);
        console.log(`grid work per scroll step: ${summary(result.scrollMs).replace('frames', 'steps')}`);
        console.log(`static list: ${summary(result.frames.static)} (the same scroll over ${result.rows} plain lines)`);
        console.log(`cells in the page at the end: ${result.cells}`);
        for (const phase of Object.keys(rates)) rates[phase].push(framesPerSecond(result.frames[phase]));
      }
      const median = (values) => [...values].sort((left, right) => left - right)[Math.floor(values.length / 2)];
      for (const [phase, values] of Object.entries(rates)) {
        console.log(`${phase}: median ${median(values).toFixed(1)} frames a second ` +
                    `(rounds ${values.map((value) => value.toFixed(1)).join(', ')})`);
      }
      console.log(`scroll against the static list: ${(median(rates.static) / median(rates.scroll)).toFixed(2)} × slower; ` +
                  `load at the end ${loadavg().map((load) => load.toFixed(2)).join(' ')}`);
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
