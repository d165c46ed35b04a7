// Measures a table map of 6 lanes, 50 tables, 70 links, 20 routines and 12 steps: its layout in Node (the page's
// own layout module, bundled by rolldown), then, in the real window, the viewer playing it while the pulse runs:
// frames a second, the longest gap between two frames and, where WebKit reports them, long main-thread tasks.
// The aims: the layout under 20 ms, no task over 50 ms, at least 50 frames a second. A benchmark, not a test.
//
// With the test servers up (a display, the test PostgreSQL and WebKitWebDriver):
//   tests/services/run_with_services.sh node bench/storymap_player_bench.mjs --binary build/pelmar \
//       [--artifacts build/bench-artifacts/storymap] [--seconds 6]
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { check, click, find, fromPalette, openSavedConnection, postToHost, rootKind, runSteps, runWindowTest } from '../tests/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, '..', 'frontend');
const seconds = Number(process.argv[process.argv.indexOf('--seconds') + 1] || 6) || 6;
const kConn = 'bench-smap';
const kMapId = '6f1c1f0e-0000-4000-8000-000000000bec';

function bigMap() {
  const lanes = Array.from({ length: 6 }, (_, i) => ({ id: `lane${i}`, label: `Lane ${i}`, icon: ['users', 'cart', 'money', 'box', 'truck', 'chat'][i] }));
  const tables = Array.from({ length: 50 }, (_, k) => ({
    node: `t:public.bench_table_${k}`, schema: 'public', name: `bench_table_${k}`, lane: `lane${k % 6}`,
    status: k % 11 === 10 ? 'empty' : k % 13 === 12 ? 'legacy' : k % 7 === 6 ? 'issue' : 'in_use',
    icon: 'table', note: `table ${k}`, rows: k * 1000 }));
  const links = Array.from({ length: 70 }, (_, k) => ({
    id: `l${k}`, from: tables[k % 50].node, to: tables[(k * 7 + 3) % 50].node, label: `link ${k}`,
    edge: k % 3 === 0 ? null : `e${k}`, strength: k % 3 === 0 ? null : 'proven', evidence: [] }));
  const routines = Array.from({ length: 20 }, (_, k) => ({
    node: `r:public.bench_routine_${k}`, name: `bench_routine_${k}`, note: '',
    reads: [tables[(k * 3) % 50].node], writes: [tables[(k * 5 + 1) % 50].node] }));
  const steps = Array.from({ length: 12 }, (_, k) => ({
    title: `Step ${k + 1}`, text: `What step ${k + 1} shows.`, warn: k % 5 === 4,
    tables: [tables[k].node, tables[k + 10].node, tables[k + 20].node],
    links: [links[k].id, links[k + 12].id, links[k + 24].id, links[k + 36].id],
    routines: [routines[k].node] }));
  return { title: 'Benchmark map', question: 'How does it all fit?', summary: 'A large map.', lanes, tables, routines,
           links, findings: [{ severity: 'warn', text: 'Many guesses.', tables: [] }], steps,
           createdAt: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
           follow: null };
}

async function layoutTimes(map) {
  const { build } = await import(pathToFileURL(join(frontend, 'node_modules', 'rolldown', 'dist', 'index.mjs')).href);
  const out = mkdtempSync(join(tmpdir(), 'pelmar-smap-bench-'));
  await build({ input: join(frontend, 'src', 'lib', 'storymap', 'layout.ts'), output: { dir: out, format: 'esm', entryFileNames: 'layout.mjs' }, logLevel: 'silent' });
  const { layoutMap } = await import(pathToFileURL(join(out, 'layout.mjs')).href);
  const cold = performance.now();
  const layout = layoutMap(map);
  const first = performance.now() - cold;
  const runs = [];
  for (let i = 0; i < 200; i += 1) {
    const start = performance.now();
    layoutMap(map);
    runs.push(performance.now() - start);
  }
  runs.sort((a, b) => a - b);
  return { first, median: runs[100], max: runs[199], width: layout.width, height: layout.height };
}

const kFrameScript = `
  const [ms, done] = [arguments[0], arguments[arguments.length - 1]];
  const longTasks = [];
  let observer = null;
  if ((PerformanceObserver.supportedEntryTypes ?? []).includes('longtask')) {
    observer = new PerformanceObserver((list) => { for (const entry of list.getEntries()) longTasks.push(entry.duration); });
    observer.observe({ type: 'longtask' });
  }
  const gaps = [];
  let last = performance.now();
  const end = last + ms;
  function frame(now) {
    gaps.push(now - last);
    last = now;
    if (now < end) return requestAnimationFrame(frame);
    observer?.disconnect();
    const dot = document.querySelector('[data-pulse]');
    const pulsed = dot !== null && getComputedStyle(dot).display !== 'none';
    done({ frames: gaps.length, ms, maxGap: Math.max(...gaps), longTasks: observer ? longTasks : null, pulsed });
  }
  requestAnimationFrame(frame);`;

const map = bigMap();
const layout = await layoutTimes(map);
console.log(`layout: first ${layout.first.toFixed(2)} ms, median ${layout.median.toFixed(3)} ms, ` +
            `max ${layout.max.toFixed(3)} ms over 200 runs; canvas ${layout.width} × ${layout.height}` +
            (layout.first < 20 ? ' (under 20 ms)' : ' (OVER 20 ms)'));

await runWindowTest(async ({ driver, dataHome }) => {
  await runSteps(driver, {
    async setUp() {
      await rootKind(driver, 'main');
      const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args: {
        config: { id: kConn, name: 'Bench maps', color: 'gray', isProduction: false, ssh: null, engine: 'postgres',
                  host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
                  username: process.env.PELMAR_PG_USER, database: 'postgres' },
        password: process.env.PELMAR_PG_PASSWORD, sshSecret: null } });
      check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
      const folder = join(dataHome, 'dev.pelmar.app', 'storymaps', kConn);
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, `${kMapId}.json`), JSON.stringify({ format: 'pelmar-storymap', version: 1, id: kMapId,
                                                                     connectionId: kConn, chat: null, current: map,
                                                                     history: [] }));
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await openSavedConnection(driver, 'Bench maps');
      await find(driver, `.rail-item.active[data-conn="${kConn}"]`);
      await fromPalette(driver, 'table maps', 'Table maps —');
      await click(driver, '.table-maps [data-action="map-open"]');
      await find(driver, '[data-test="story-canvas"]');
    },
    async playWithThePulse() {
      const rest = await driver.executeAsyncScript(kFrameScript, 1000);
      await click(driver, '[data-action="play"]');
      const played = await driver.executeAsyncScript(kFrameScript, seconds * 1000);
      const fps = (frames, ms) => (frames / (ms / 1000)).toFixed(1);
      console.log(`at rest: ${fps(rest.frames, rest.ms)} frames/s, longest gap ${rest.maxGap.toFixed(1)} ms`);
      console.log(`playing ${seconds} s: ${fps(played.frames, played.ms)} frames/s, longest gap ` +
                  `${played.maxGap.toFixed(1)} ms, pulse ${played.pulsed ? 'running' : 'not seen'}, long tasks ` +
                  (played.longTasks === null ? 'not reported by this WebKit (the longest frame gap stands for them)'
                    : `${played.longTasks.length} (longest ${Math.max(0, ...played.longTasks).toFixed(1)} ms)`));
    },
  });
});
