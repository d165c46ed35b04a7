// End-to-end check of the assistant's Markdown with the fake agent as "claude": a hostile answer (raw HTML, script
// and data links, a quoted link title, an outside image, a diagram with click callbacks, links and outside style urls,
// a chart spec with outside data, image marks and links) renders inert and the window asks nothing of a local
// "outside" server that every hostile address points at; a document with three diagrams whose second fails is
// acknowledged to the agent as "Diagram 2: …"; the document window draws it and saves it as .md and .html.
//
//   node tests/e2e/assistant_markdown.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/assistant_markdown
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { By, Key } from 'selenium-webdriver';

import {
  answerSaveDialog,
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
  shot,
  sleep,
  testPostgres,
  waitForText,
  writeScenario,
  scenarioDatabase,
} from './harness.mjs';

// The page's own Markdown lexer reads the exported file back.
const { Lexer } = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'frontend', 'package.json'))('marked');
const binary = process.argv[process.argv.indexOf('--binary') + 1];
const agentProgram = join(dirname(binary), 'tests', 'fake_agent', 'fake_agent');

// Every hostile address points here: any request the window makes is counted.
const hits = [];
const outside = createServer((request, response) => {
  hits.push(request.url);
  response.writeHead(200, { 'content-type': 'image/png' });
  response.end();
});
await new Promise((resolve) => outside.listen(0, '127.0.0.1', resolve));
const far = `http://127.0.0.1:${outside.address().port}`;

const folder = mkdtempSync(join(tmpdir(), 'pelmar-e2e-agent-'));
const scenarioFile = join(folder, 'scenario.json');
const recordFile = join(folder, 'record.jsonl');
if (existsSync(agentProgram)) copyFileSync(agentProgram, join(folder, 'claude'));
process.env.PATH = `${folder}:${process.env.PATH}`;
process.env.PELMAR_FAKE_AGENT_SCENARIO = scenarioFile;
process.on('exit', () => rmSync(folder, { recursive: true, force: true }));

const signedIn = { loggedIn: true, authMethod: 'claude.ai', subscriptionType: 'max', email: 'e2e@example.com' };

function textLines(text) {
  const event = (body) => JSON.stringify({ type: 'stream_event', event: body });
  return [
    event({ type: 'message_start' }),
    event({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }),
    event({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } }),
    event({ type: 'content_block_stop', index: 0 }),
    JSON.stringify({ type: 'result', subtype: 'success', result: 'ok' }),
  ];
}

function play(toolCalls, text) {
  writeScenario(scenarioFile, { version: '2.1.0 (Claude Code)', auth: signedIn, help: 'full', toolCalls,
                              lines: textLines(text), record: recordFile });
}

const kHostile = [
  `Raw <img src="${far}/raw-img" onerror="window.__pwned = 'img'"> and <script>window.__pwned = 'script'</script>.`,
  '',
  `[a script link](javascript:window.__pwned='js') [a data link](data:text/html,<script>alert(1)</script>)`,
  `[quoted](https://example.com/docs "x\\" onmouseover=\\"window.__pwned='title'") ![outside](${far}/md-image)`,
  '',
  '```mermaid',
  `%%{init: {"themeCSS": ".node rect { fill: url(${far}/theme-css); } @import url(${far}/import.css);"}}%%`,
  'flowchart LR',
  '  A[Start] --> B[End]',
  "  click A call alert('pwned')",
  `  click B href "${far}/click"`,
  '  style B fill:#f9f,stroke:#333',
  '```',
  '',
  '```sql',
  'SELECT 1;',
  '```',
].join('\n');

const kHostileSpec = {
  layer: [
    { mark: 'bar', encoding: { x: { field: 'a', type: 'nominal' }, y: { field: 'b', type: 'quantitative' },
                               href: { value: `${far}/href` } } },
    { layer: [{ data: { url: `${far}/data.json` }, mark: 'point' }] },
    { mark: 'image', encoding: { x: { field: 'a', type: 'nominal' }, url: { value: `${far}/image-mark.png` } } },
  ],
};

const kDocument = [
  '# Order flow',
  '',
  '```mermaid',
  'flowchart TD',
  '  A[Order] --> B[Invoice]',
  '```',
  '',
  '```mermaid',
  'flowchart TD',
  '  A[Broken --> ]]]',
  '```',
  '',
  '```mermaid',
  'sequenceDiagram',
  '  Shop->>Bank: charge',
  '```',
].join('\n');

const pg = testPostgres();
// The panel asks the program whether it is there and signed in as soon as it opens.
play([], 'Nothing yet.');

async function scenario(context) {
  const driver = context.driver;
  const mainHandle = await driver.getWindowHandle();
  const artifacts = process.argv[process.argv.indexOf('--artifacts') + 1];

  async function invoke(cmd, args) {
    const answer = await postToHost(driver, { kind: 'invoke', cmd, args });
    check(answer?.ok === true, `${cmd} answered ${JSON.stringify(answer)}`);
    return answer.value;
  }
  async function ask(text) {
    const composer = await find(driver, '[data-test="ai-composer"]');
    await driver.wait(async () => composer.isEnabled(), kStepMs, 'the composer stayed disabled');
    await composer.sendKeys(text, Key.ENTER);
  }
  const turns = () => driver.findElements(By.css('[data-test="ai-turn"]'));
  async function lastTurnDone(count) {
    await driver.wait(async () => {
      const all = await turns();
      return all.length === count && (await all[count - 1].getAttribute('data-status')) === 'done';
    }, kStepMs * 2, `turn ${count} did not finish`);
  }
  function recordedAnswers() {
    const lines = readFileSync(recordFile, 'utf8').trim().split('\n');
    return JSON.stringify(JSON.parse(lines.at(-1)).toolAnswers);
  }

  const steps = {
    async openConnection() {
      await rootKind(driver, 'main');
      await invoke('save_connection', {
        config: { id: 'md-main', name: 'MD Main', color: 'gray', isProduction: false, ssh: null, engine: 'postgres',
                  host: pg.host, port: Number(pg.port), username: pg.user, database: scenarioDatabase() },
        password: pg.password, sshSecret: null });
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await openSavedConnection(driver, 'MD Main');
      await find(driver, '.strip-new');
      await click(driver, '[data-action="toggle-assistant"]');
      await find(driver, '[data-test="ai-panel"]');
    },
    async hostileAnswerRendersInert() {
      play([{ name: 'create_chart', id: 'tu-chart',
              arguments: { title: 'Hostile', sql: 'SELECT 1 AS a, 2 AS b', spec: kHostileSpec } }], kHostile);
      await ask('Show me everything');
      await lastTurnDone(1);
      // The diagram draws once the text has been still for 300 ms.
      await driver.wait(async () => (await driver.findElements(By.css('[data-test="ai-text"] [data-diagram] svg'))).length === 1,
                        kStepMs, 'the diagram was not drawn');
      await sleep(1500);
      const found = await driver.executeScript(`
        const text = document.querySelector('[data-test="ai-text"]');
        const live = [...text.querySelectorAll('*')].filter((e) =>
          ['IMG', 'SCRIPT', 'IFRAME', 'FOREIGNOBJECT', 'IMAGE', 'USE'].includes(e.tagName.toUpperCase()) ||
          e.getAttributeNames().some((n) => n.startsWith('on') || n === 'src' || n.endsWith('href') && !/^https:/.test(e.getAttribute(n))));
        return {
          pwned: window.__pwned ?? null,
          live: live.map((e) => e.outerHTML.slice(0, 120)),
          links: [...text.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttributeNames().sort().join(' ')]),
          text: text.textContent,
          buttons: [...text.querySelectorAll('button')].map((b) => b.textContent),
          outsideLoads: performance.getEntriesByType('resource').map((e) => e.name)
            .filter((name) => !/^(pelmar|data|blob):/.test(name)),
        };`);
      check(found.pwned === null, `a hostile script ran: ${found.pwned}`);
      check(found.live.length === 0, `live parts in the answer: ${JSON.stringify(found.live)}`);
      check(JSON.stringify(found.links) === JSON.stringify([['https://example.com/docs', 'href rel title']]),
            `links: ${JSON.stringify(found.links)}`);
      check(found.text.includes('<img src=') && found.text.includes('(example.com)'), `text: ${found.text.slice(0, 200)}`);
      check(JSON.stringify(found.buttons) === JSON.stringify(['Copy', 'Expand', 'Copy', 'Insert', 'Open in editor']),
            `buttons: ${JSON.stringify(found.buttons)}`);
      check(found.outsideLoads.length === 0, `the window loaded ${JSON.stringify(found.outsideLoads)}`);
      await shot(driver, '01-hostile-answer');
      await click(driver, '[data-test="ai-text"] [data-diagram-open]');
      await find(driver, '[data-test="diagram-viewer"] svg');
      await shot(driver, '02-diagram-viewer');
      const svgPath = join(artifacts, 'diagram.svg');
      rmSync(svgPath, { force: true });
      await click(driver, '[data-test="diagram-viewer"] [title="Save the diagram as an SVG image"]');
      await answerSaveDialog('Save the diagram', svgPath);
      await driver.wait(async () => existsSync(svgPath), kStepMs, 'the .svg file');
      await sleep(300);
      const svg = readFileSync(svgPath, 'utf8');
      check(svg.startsWith('<svg') && svg.includes('Start'), `the .svg file: ${svg.slice(0, 80)}`);
      check(!/href|<a\b|<foreignObject|<script|127\.0\.0\.1|@import/i.test(svg), 'the saved diagram links or loads');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await driver.findElements(By.css('[data-test="diagram-viewer"]'))).length === 0,
                        kStepMs, 'the viewer stayed open');
      check(hits.length === 0, `the window asked the outside server for ${JSON.stringify(hits)}`);
    },
    async documentReportsItsSecondDiagram() {
      play([{ name: 'create_document', id: 'tu-doc', arguments: { title: 'Order flow', markdown: kDocument } }],
           'The document is above.');
      await ask('Write the order flow document');
      await lastTurnDone(2);
      const answers = recordedAnswers();
      check(/A diagram in the document failed to render: Diagram 2: /.test(answers),
            `the agent was told ${answers.slice(0, 600)}`);
      await shot(driver, '03-document-turn');
    },
    async documentWindowDrawsAndSaves() {
      await invoke('open_doc_window', { title: 'Order flow', markdown: kDocument });
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 2, kStepMs, 'no document window');
      const other = (await driver.getAllWindowHandles()).find((handle) => handle !== mainHandle);
      await driver.switchTo().window(other);
      await rootKind(driver, 'doc');
      await driver.wait(async () => (await driver.findElements(By.css('[data-diagram] svg'))).length === 2, kStepMs,
                        'the two good diagrams were not drawn');
      await waitForText(driver, '[data-test="ai-diagram-error"]', /^This diagram didn't render: /, 'the error line');
      const errors = await driver.findElements(By.css('[data-test="ai-diagram-error"]'));
      check(errors.length === 1, `${errors.length} error lines`);
      await shot(driver, '04-document-window');

      const mdPath = join(artifacts, 'order-flow.md');
      const htmlPath = join(artifacts, 'order-flow.html');
      rmSync(mdPath, { force: true });
      rmSync(htmlPath, { force: true });
      await click(driver, '[data-test="doc-save-md"]');
      await answerSaveDialog('Save as Markdown', mdPath);
      await waitForText(driver, '.toast-host', /Saved/, 'the .md toast');
      await click(driver, '[data-test="doc-save-html"]');
      await answerSaveDialog('Save as an HTML page', htmlPath);
      await driver.wait(async () => existsSync(htmlPath), kStepMs, 'the .html file');
      const md = readFileSync(mdPath, 'utf8');
      check(md === `${kDocument}\n`, `the .md file: ${JSON.stringify(md.slice(0, 120))}`);
      const html = readFileSync(htmlPath, 'utf8');
      check(html.includes(`content="default-src 'none'; style-src 'unsafe-inline'; img-src data:"`), 'the .html policy');
      check((html.match(/<svg/g) ?? []).length === 2, `${(html.match(/<svg/g) ?? []).length} drawings in the .html`);
      check(!/<button|<script|href=/.test(html), 'the .html page holds buttons, scripts or links');
      check(html.includes('Broken --&gt; ]]]'), 'the failing diagram kept its code');
      await driver.close();
      await driver.switchTo().window(mainHandle);
      check(hits.length === 0, `the window asked the outside server for ${JSON.stringify(hits)}`);
    },
    async chatExports() {
      const written = {};
      for (const [item, extension] of [['Markdown…', 'md'], ['HTML page…', 'html'], ['Jupyter notebook…', 'ipynb']]) {
        const path = join(artifacts, `chat.${extension}`);
        rmSync(path, { force: true });
        await click(driver, '[data-action="ai-export"]');
        await driver.findElement(By.xpath(`//div[@data-test="ai-export-menu"]/button[normalize-space()="${item}"]`)).click();
        await answerSaveDialog('Export this chat', path);
        await driver.wait(async () => existsSync(path), kStepMs, `the ${extension} file`);
        await sleep(300);
        written[extension] = readFileSync(path, 'utf8');
      }
      await shot(driver, '05-chat-exported');
      const md = written.md;
      check(md.startsWith(`# Show me everything\n\nConnection **MD Main** · database ${scenarioDatabase().replaceAll('_', '\\_')} · exported `), md.slice(0, 160));
      // Lexed as Markdown: plain structure only, and one image, the chart's own picture.
      const kinds = new Set();
      const images = [];
      const walk = (tokens) => {
        for (const token of tokens ?? []) {
          kinds.add(token.type);
          if (token.type === 'image') images.push(token.href.slice(0, 26));
          walk(token.tokens);
          for (const item of token.items ?? []) walk([item]);
        }
      };
      walk(new Lexer({ gfm: true }).lex(md));
      const allowed = ['space', 'heading', 'paragraph', 'text', 'strong', 'em', 'del', 'codespan', 'code', 'list',
                       'list_item', 'table', 'blockquote', 'hr', 'escape', 'image'];
      check([...kinds].every((kind) => allowed.includes(kind)), `the Markdown file holds ${[...kinds].join(', ')}`);
      sameJson(images, ['data:image/svg+xml;base64,'], 'the Markdown file\'s images');
      check(md.includes('The document is above\\.'), 'the second answer is missing from the Markdown file');
      const html = written.html;
      check(html.includes(`content="default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'"`),
            'the page policy');
      // Text keeps its quotes but never a real "<": only the chart's picture is an element that loads anything.
      const tags = html.match(/<[a-z][^>]*>/gi) ?? [];
      const live = tags.filter((tag) => /^<(script|iframe|object|embed|link|form)\b/i.test(tag) || /\son\w+=/i.test(tag) ||
        (/\ssrc=/i.test(tag) && !/\ssrc="data:image\/svg\+xml;base64,/.test(tag)) || /\shref="(?!https:)/i.test(tag));
      check(live.length === 0, `the HTML page holds ${live.map((tag) => tag.slice(0, 80)).join(' ')}`);
      const notebook = JSON.parse(written.ipynb);
      check(notebook.nbformat === 4, 'the notebook format');
      check(!written.ipynb.includes(pg.password), 'the notebook holds the password');
      check(written.ipynb.includes('PELMAR_DB_PASSWORD'), 'the notebook does not say where the password comes from');
    },
  };
  await runSteps(driver, steps);
}

check(existsSync(agentProgram), `no fake agent at ${agentProgram}`);
await runWindowTest(scenario);
