// Measures the assistant's answers in the real window: a table card (a run_query result) of 1,000 rows × 50 columns
// (first paint, and again after "Show all"), an answer holding a Markdown table of 1,000 rows × 50 columns
// (first paint), and an answer with 20 diagrams (first paint, every diagram drawn, then a theme switch that draws
// all of them for the other theme and a switch back that takes them from the cache). A benchmark, not a test.
//
// With the test servers up (a display, the test PostgreSQL and WebKitWebDriver), the fake agent built:
//   tests/services/run_with_services.sh node bench/assistant_markdown_bench.mjs --binary build/pelmar \
//       [--artifacts build/bench-artifacts/assistant_markdown] [--runs 5]
//
// The fake agent answers one short turn; the page then adds the table card to that turn and sets its answer text to
// each measured answer (as the "ai:event" stream would, in one step) and times, in the page, from the change to the second animation frame after
// the view holds it. Diagram drawing waits 300 ms after the last change of the text by design: the figures include
// that wait.
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { check, click, find, kStepMs, postToHost, rootKind, runSteps, runWindowTest, testPostgres }
  from '../tests/e2e/harness.mjs';

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 && index + 1 < process.argv.length ? process.argv[index + 1] : fallback;
}
const binary = option('--binary', 'build/pelmar');
const kRuns = Number(option('--runs', '5'));
const kEnterKey = '\uE007'; // WebDriver's Enter

const folder = mkdtempSync(join(tmpdir(), 'pelmar-bench-agent-'));
copyFileSync(join(dirname(binary), 'tests', 'fake_agent', 'fake_agent'), join(folder, 'claude'));
process.env.PATH = `${folder}:${process.env.PATH}`;
process.env.PELMAR_FAKE_AGENT_SCENARIO = join(folder, 'scenario.json');
process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
const streamed = (body) => JSON.stringify({ type: 'stream_event', event: body });
writeFileSync(process.env.PELMAR_FAKE_AGENT_SCENARIO, JSON.stringify({
  version: '2.1.0 (Claude Code)', help: 'full',
  auth: { loggedIn: true, authMethod: 'claude.ai', subscriptionType: 'max', email: 'bench@example.com' },
  lines: [
    streamed({ type: 'message_start' }),
    streamed({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }),
    streamed({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Ready.' } }),
    streamed({ type: 'content_block_stop', index: 0 }),
    JSON.stringify({ type: 'result', subtype: 'success', result: 'ok' }),
  ],
}));

function tableAnswer(rows, columns) {
  const head = Array.from({ length: columns }, (_, c) => `col_${c}`);
  const lines = [`Here are ${rows} rows:`, '', `| ${head.join(' | ')} |`, `| ${head.map(() => '---').join(' | ')} |`];
  for (let r = 0; r < rows; r++) {
    lines.push(`| ${head.map((_, c) => (c % 3 === 0 ? r * 1000 + c : c % 3 === 1 ? `text ${r}.${c}` : `**${r}**`)).join(' | ')} |`);
  }
  return lines.join('\n');
}

// A run_query card's payload: numbers, texts and every seventh cell NULL.
function tableCard(rows, columns) {
  const cardColumns = Array.from({ length: columns }, (_, c) => ({ name: `col_${c}`, type: c % 2 ? 'text' : 'int8' }));
  const cardRows = Array.from({ length: rows }, (_, r) =>
    cardColumns.map((_, c) => ((r + c) % 7 === 0 ? null : c % 2 ? `text ${r}.${c}` : r * 1000 + c)));
  return { kind: 'table', sql: 'SELECT * FROM bench_wide', columns: cardColumns, rows: cardRows, elapsedMs: 12 };
}

function diagramsAnswer(count) {
  const parts = ['Twenty diagrams:'];
  for (let d = 0; d < count; d++) {
    parts.push('', '```mermaid', 'flowchart LR', `  A${d}[Order ${d}] --> B${d}[Invoice ${d}]`,
               `  B${d} --> C${d}{Paid?}`, `  C${d} -->|yes| D${d}[Ship]`, `  C${d} -->|no| E${d}[Remind]`, '```');
  }
  return parts.join('\n');
}

// Runs in the page: sets the last turn's answer text and times until the view shows it (and its diagrams).
const kPageScript = `
  const [connectionId, table, card, diagrams, runs, done] = arguments;
  const app = document.querySelector('#app').__vue_app__;
  const pinia = app.config.globalProperties.$pinia;
  const ai = pinia._s.get('ai');
  const settings = pinia._s.get('settings');
  const turn = ai.convs[connectionId].turns.at(-1);
  const block = turn.blocks.find((b) => b.kind === 'text');
  const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const until = async (test) => { while (!test()) await new Promise((resolve) => setTimeout(resolve, 5)); };
  const answer = () => document.querySelectorAll('[data-test="ai-text"]')[document.querySelectorAll('[data-test="ai-text"]').length - 1];
  const drawnFor = (mark) => [...answer().querySelectorAll('[data-diagram]')].filter((e) => e.dataset.drawn === mark).length;
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const cardCount = () => document.querySelector('[data-test="ai-result-table"] [data-test="ai-table-count"]');
  (async () => {
    // What any change costs in this page now: a line of text put in by hand, timed to the second frame after it.
    const floorMs = [];
    for (let run = 0; run < runs; run++) {
      const line = document.createElement('p');
      const start = performance.now();
      line.textContent = 'Ready ' + run + '.';
      answer().after(line);
      await frames();
      floorMs.push(performance.now() - start);
      line.remove();
      await frames();
    }
    // A table card alone in the turn: in the page (the view updates in a microtask, so after a zero timeout), laid
    // out, painted.
    let cardId = 1000;
    const showCard = async (ui) => {
      turn.blocks = turn.blocks.filter((b) => b.kind !== 'tool');
      await frames();
      const start = performance.now();
      turn.blocks.push({ kind: 'tool', id: ++cardId, toolUseId: 'bench-' + cardId, name: 'run_query', input: {},
                         status: 'done', ui });
      await new Promise((resolve) => setTimeout(resolve, 0));
      await until(() => cardCount() !== null);
      const dom = performance.now() - start;
      cardCount().closest('[data-test="ai-result-table"]').getBoundingClientRect();
      const layout = performance.now() - start;
      await frames();
      return { dom, layout, painted: performance.now() - start };
    };
    // The same card with 20 rows: what a card costs whatever its size.
    const smallMs = [];
    for (let run = 0; run < runs; run++) smallMs.push((await showCard({ ...card, rows: card.rows.slice(0, 20) })).painted);
    // The big card: first paint, then "Show all" (all 1,000 rows in the card).
    const cardMs = [];
    const cardDomMs = [];
    const cardLayoutMs = [];
    const showAllMs = [];
    let cardCells = 0;
    for (let run = 0; run < runs; run++) {
      const { dom, layout, painted } = await showCard(card);
      cardDomMs.push(dom);
      cardLayoutMs.push(layout);
      cardMs.push(painted);
      const button = document.querySelector('[data-action="ai-show-all"]');
      const begin = performance.now();
      button.click();
      await until(() => !cardCount().textContent.startsWith('Showing'));
      await frames();
      showAllMs.push(performance.now() - begin);
      cardCells = document.querySelectorAll('[data-test="ai-result-table"] tbody td').length;
    }
    turn.blocks = turn.blocks.filter((b) => b.kind !== 'tool');
    await frames();
    const tableMs = [];
    for (let run = 0; run < runs; run++) {
      block.text = 'Cleared.';
      await frames();
      const start = performance.now();
      block.text = table + '\\n\\n<!-- run ' + run + ' -->';
      await until(() => answer().querySelectorAll('tbody tr').length === 1000);
      await frames();
      tableMs.push(performance.now() - start);
    }
    const cells = answer().querySelectorAll('td').length;
    // The same markup put into the panel by hand: what the page's layout and paint alone cost.
    const markup = answer().innerHTML;
    const holder = document.createElement('div');
    holder.className = answer().className;
    block.text = 'Cleared.';
    await frames();
    const begin = performance.now();
    holder.innerHTML = markup;
    answer().after(holder);
    holder.getBoundingClientRect();
    await frames();
    const domOnlyMs = performance.now() - begin;
    holder.remove();
    await frames();
    const mark = () => (settings.isDark ? 'd' : 'l');
    let start = performance.now();
    block.text = diagrams;
    await until(() => answer().querySelectorAll('[data-diagram]').length === 20);
    await frames();
    const firstPaintMs = performance.now() - start;
    await until(() => drawnFor(mark()) === 20);
    await frames();
    const allDrawnMs = performance.now() - start;
    start = performance.now();
    settings.toggleTheme();
    await until(() => drawnFor(mark()) === 20);
    await frames();
    const otherThemeMs = performance.now() - start;
    start = performance.now();
    settings.toggleTheme();
    await until(() => drawnFor(mark()) === 20);
    await frames();
    const cachedMs = performance.now() - start;
    const errors = answer().querySelectorAll('.md-diagram-error').length;
    done({
      floorMs, floorMedianMs: median(floorMs), smallMs, smallMedianMs: median(smallMs),
      cardDomMedianMs: median(cardDomMs), cardLayoutMedianMs: median(cardLayoutMs), cardMs,
      cardMedianMs: median(cardMs), showAllMs, showAllMedianMs: median(showAllMs), cardCells, tableMs,
      tableMedianMs: median(tableMs), cells, domOnlyMs, firstPaintMs, allDrawnMs, otherThemeMs, cachedMs, errors
    });
  })().catch((error) => done({ error: String(error) }));
`;

const pg = testPostgres();

async function scenario(context) {
  const driver = context.driver;
  const steps = {
    async openPanel() {
      await rootKind(driver, 'main');
      const answer = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args: {
        config: { id: 'bench-md', name: 'Bench MD', color: 'gray', isProduction: false, ssh: null, engine: 'postgres',
                  host: pg.host, port: Number(pg.port), username: pg.user, database: 'postgres' },
        password: pg.password, sshSecret: null } });
      check(answer?.ok === true, `save_connection answered ${JSON.stringify(answer)}`);
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      const search = await find(driver, '#launcher-search');
      await search.sendKeys('Bench MD', kEnterKey);
      await find(driver, '.strip-new');
      await click(driver, '[data-action="toggle-assistant"]');
      const composer = await find(driver, '[data-test="ai-composer"]');
      await driver.wait(async () => composer.isEnabled(), kStepMs, 'the composer stayed disabled');
      await composer.sendKeys('Ready?', kEnterKey);
      await driver.wait(async () => (await driver.executeScript(
        'return document.querySelector("[data-test=ai-turn]")?.dataset.status')) === 'done', kStepMs, 'the turn');
    },
    async measure() {
      await driver.manage().setTimeouts({ script: 300_000 });
      const loadBefore = loadavg()[0];
      const result = await driver.executeAsyncScript(kPageScript, 'bench-md', tableAnswer(1000, 50),
                                                     tableCard(1000, 50), diagramsAnswer(20), kRuns);
      check(result && !result.error, `the page answered ${JSON.stringify(result)}`);
      const ms = (value) => `${value.toFixed(0)} ms`;
      console.log(`load average (1 min): ${loadBefore.toFixed(1)} before, ${loadavg()[0].toFixed(1)} after`);
      console.log(`a line put in by hand, to the second frame (the floor of every figure below): median ${ms(result.floorMedianMs)} of ` +
                  `${result.floorMs.map(ms).join(', ')}`);
      console.log(`table card 20 × 50, first paint: median ${ms(result.smallMedianMs)} of ` +
                  `${result.smallMs.map(ms).join(', ')}`);
      console.log(`table card 1,000 × 50, first paint: median ${ms(result.cardMedianMs)} of ` +
                  `${result.cardMs.map(ms).join(', ')} (in the page after ${ms(result.cardDomMedianMs)}, ` +
                  `laid out after ${ms(result.cardLayoutMedianMs)}); ` +
                  `after "Show all": median ${ms(result.showAllMedianMs)} of ` +
                  `${result.showAllMs.map(ms).join(', ')} (${result.cardCells} cells in the page)`);
      console.log(`table answer 1,000 × 50 (${result.cells} cells), first paint: median ${ms(result.tableMedianMs)} ` +
                  `of ${result.tableMs.map(ms).join(', ')}; the same markup inserted by hand ${ms(result.domOnlyMs)}`);
      console.log(`20 diagrams: first paint ${ms(result.firstPaintMs)}, all drawn ${ms(result.allDrawnMs)} ` +
                  `(including the 300 ms wait; ${result.errors} failed)`);
      console.log(`theme switch: drawn for the other theme ${ms(result.otherThemeMs)}, ` +
                  `switched back (cached) ${ms(result.cachedMs)}`);
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
