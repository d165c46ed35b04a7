// End-to-end check of table maps in the real window, on the test PostgreSQL and the project's fake agent scripted to
// call create_table_map: asking for a map from the maps tab (reached from the palette) puts its card in the chat with
// a still preview and counts; Play, Open and Window; the list with its counts and the inline delete; the viewer's
// player (play, pause, next, back, speed, dots, Space and the arrows, Escape closing menus, then the selection); the
// inspector for a table, a routine and a link with its JOIN; a second drawing becoming version 2, the older version's
// banner and its restore; the PNG, SVG and Markdown exports read back; the map's own window titled with its title,
// and the same window after the map was deleted. Shot in the dark and the light theme and at the window's minimum.
//
//   node tests/e2e/tablemaps.test.mjs --binary build/pelmar --fake-agent build/tests/fake_agent/fake_agent \
//        --artifacts build/e2e-artifacts/tablemaps
import { copyFileSync, existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { DOMParser } from '@xmldom/xmldom';
import { PNG } from 'pngjs';
import { By, Key } from 'selenium-webdriver';

import {
  answerSaveDialog,
  check,
  checkThemedControls,
  click,
  fakeAgent,
  find,
  fromPalette,
  kStepMs,
  openSavedConnection,
  option,
  pgSql,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  sameJson,
  shot,
  sleep,
  switchThemeTo,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

const agent = fakeAgent('tablemaps');
const kSignedIn = { version: '2.1.0 (Claude Code)', auth: { loggedIn: true, authMethod: 'claude.ai', subscriptionType: 'max' } };
const kDone = { type: 'result', subtype: 'success', result: 'Here is the map.' };
const outDir = mkdtempSync(join(tmpdir(), 'pelmar-tablemaps-out-'));
const record = join(outDir, 'agent-record.jsonl');
const kConn = 'tm-pg';
const kName = 'TM PG';
const kTitle = 'Orders "core" and refunds';

// The contrast ratio of two colours given as [r, g, b] (0 to 255).
function contrast(one, other) {
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(one), luminance(other)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

function playMap(extra = {}, title = kTitle) {
  agent.play({
    ...kSignedIn,
    record,
    toolCalls: [{ id: `tu-map-${Date.now()}`, name: 'create_table_map', arguments: {
      title,
      question: 'Where do refunds go?',
      summary: 'Users place orders; refunds point at orders by a column no key declares.',
      lanes: [{ id: 'people', label: 'People', icon: 'users' }, { id: 'sales', label: 'Sales & "refunds"', icon: 'cart' }],
      tables: [
        { name: 'public.e2e_tm_users', lane: 'people', icon: 'user', note: 'who buys' },
        { name: 'public.e2e_tm_orders', lane: 'sales', icon: 'invoice' },
        { name: 'public.e2e_tm_refunds', lane: 'sales', icon: 'money', status: 'issue', note: 'no foreign key' },
        { name: 'public.e2e_tm_old_orders_archive_2019', lane: 'sales', status: 'legacy' },
      ],
      routines: [{ name: 'public.e2e_tm_place_order', reads: ['public.e2e_tm_users'], writes: ['public.e2e_tm_orders'] }],
      links: [
        { from: 'public.e2e_tm_orders', to: 'public.e2e_tm_users', label: 'placed by' },
        { from: 'public.e2e_tm_refunds', to: 'public.e2e_tm_orders', label: 'refund of' },
      ],
      findings: [{ severity: 'warn', text: 'Refunds have no foreign key to orders.' }, { text: 'The 2019 archive is older.' }],
      steps: [
        { title: 'A user', text: 'Everything starts with a user.', tables: ['public.e2e_tm_users'] },
        { title: 'An order', text: 'The user places an order.', tables: ['public.e2e_tm_users', 'public.e2e_tm_orders'],
          links: [['public.e2e_tm_orders', 'public.e2e_tm_users']], routines: ['public.e2e_tm_place_order'] },
        { title: 'A refund', text: 'A refund names its order by e2e_tm_order_id.', warn: true,
          tables: ['public.e2e_tm_orders', 'public.e2e_tm_refunds'], links: [['public.e2e_tm_refunds', 'public.e2e_tm_orders']] },
      ],
      ...extra,
    } }],
    lines: [kDone],
  });
}

// The second drawing crowds the middle between the lanes: users → refunds (a guess) and buyers → orders (proven)
// cross there, so both labels and the guess's "?" start at one spot.
const kCrowded = {
  summary: 'The second drawing.',
  tables: [
    { name: 'public.e2e_tm_users', lane: 'people', icon: 'user' },
    { name: 'public.e2e_tm_buyers', lane: 'people', icon: 'users' },
    { name: 'public.e2e_tm_orders', lane: 'sales', icon: 'invoice' },
    { name: 'public.e2e_tm_refunds', lane: 'sales', icon: 'money', status: 'issue' },
    { name: 'public.e2e_tm_old_orders_archive_2019', lane: 'sales', status: 'legacy' },
  ],
  links: [
    { from: 'public.e2e_tm_orders', to: 'public.e2e_tm_users', label: 'placed by' },
    { from: 'public.e2e_tm_refunds', to: 'public.e2e_tm_orders', label: 'refund of' },
    { from: 'public.e2e_tm_users', to: 'public.e2e_tm_refunds', label: 'supported by' },
    { from: 'public.e2e_tm_buyers', to: 'public.e2e_tm_orders', label: 'sells' },
  ],
  steps: [
    { title: 'A user', text: 'Everything starts with a user.', tables: ['public.e2e_tm_users'] },
    { title: 'A buyer', text: 'A buyer sells the order.', tables: ['public.e2e_tm_buyers', 'public.e2e_tm_orders'],
      links: [['public.e2e_tm_buyers', 'public.e2e_tm_orders']] },
    { title: 'A refund', text: 'A refund names its order.', tables: ['public.e2e_tm_orders', 'public.e2e_tm_refunds'],
      links: [['public.e2e_tm_refunds', 'public.e2e_tm_orders']] },
  ],
};

async function scenario(context) {
  const { driver } = context;
  const cards = () => driver.findElements(By.css('[data-test="ai-tablemap"]'));
  const toastSays = (pattern, what) => waitForText(driver, '.toast-host', pattern, what);
  const inView = (css) => `.table-maps ${css}`;
  const viewer = (css) => `[data-test="story-view"]:not(.overlay) ${css}`;
  const overlay = (css) => `[data-test="story-view"].overlay ${css}`;
  const count = async (css) => (await driver.findElements(By.css(css))).length;
  // WebKit's driver does not click SVG groups; the page gets the click a user's would give
  const clickSvg = async (css) => {
    await find(driver, css);
    await driver.executeScript(
      'document.querySelector(arguments[0]).dispatchEvent(new MouseEvent("click", { bubbles: true }))', css);
  };
  // The text of the first element matching, as the page holds it (WebKit's driver reads nothing in the viewer).
  const textIn = (css) => driver.executeScript(
    'return (document.querySelector(arguments[0])?.textContent ?? "").replace(/\\s+/g, " ").trim()', css);
  const waitText = async (css, pattern, what) => {
    await driver.wait(async () => pattern.test(await textIn(css)), kStepMs,
                      `${what}: ${css} never matched ${pattern} (it reads ${JSON.stringify(await textIn(css))})`);
  };
  const press = (key) => driver.actions().sendKeys(key).perform();
  const stateOf = (css) => driver.executeScript(
    `const view = document.querySelector(arguments[0]);
     const caption = view.querySelector('[data-test="story-caption"]').textContent.replace(/\\s+/g, ' ').trim();
     return { caption, playing: view.querySelector('[data-action="play"]').dataset.playing === 'true',
              speed: view.querySelector('[data-action="speed"]').textContent.trim(),
              dim: view.querySelectorAll('.story-canvas .dim').length };`, css);
  // The page's background as the theme draws it, and a card's place in the drawing.
  const pageBackground = () => driver.executeScript('return getComputedStyle(document.documentElement).backgroundColor');
  const cardAt = (node) => driver.executeScript(
    `const card = document.querySelector(arguments[0]);
     const [, x, y] = /translate\\(([\\d.]+) ([\\d.]+)\\)/.exec(card.getAttribute('transform'));
     return { x: Number(x), y: Number(y) };`, viewer(`[data-node="${node}"]`));
  // A picture drawn at twice the layout's size: its corner is the theme's background, and the name on a card that
  // the lit step dims in the viewer reads at 4.5 : 1 or better on the card.
  async function checkPicture(png, theme) {
    const pixel = (x, y) => [...png.data.subarray((y * png.width + x) * 4, (y * png.width + x) * 4 + 3)];
    const [r, g, b] = (await pageBackground()).match(/\d+/g).map(Number);
    sameJson(pixel(2, 2), [r, g, b], `the ${theme} picture's background`);
    const card = await cardAt('t:public.e2e_tm_users');
    const box = pixel(Math.round((card.x + 100) * 2), Math.round((card.y + 51) * 2));
    let best = 1;
    for (let y = Math.round((card.y + 13) * 2); y < Math.round((card.y + 28) * 2); y += 1) {
      for (let x = Math.round((card.x + 52) * 2); x < Math.round((card.x + 150) * 2); x += 1) {
        best = Math.max(best, contrast(pixel(x, y), box));
      }
    }
    check(best >= 4.5, `the ${theme} picture's card name reads at ${best.toFixed(2)} : 1 on its card`);
  }
  // Everything drawn (cards, labels) keeps a margin from the picture's edges: no text runs out of it.
  function checkInsideEdges(png, theme) {
    const at = (x, y) => (y * png.width + x) * 4;
    const background = png.data.subarray(at(0, 0), at(0, 0) + 3);
    const kMargin = 8;
    const ink = { left: png.width, top: png.height, right: -1, bottom: -1 };
    for (let y = 0; y < png.height; y += 1) {
      for (let x = 0; x < png.width; x += 1) {
        const i = at(x, y);
        const off = Math.abs(png.data[i] - background[0]) + Math.abs(png.data[i + 1] - background[1]) +
                    Math.abs(png.data[i + 2] - background[2]);
        if (off < 24) continue;
        ink.left = Math.min(ink.left, x);
        ink.top = Math.min(ink.top, y);
        ink.right = Math.max(ink.right, x);
        ink.bottom = Math.max(ink.bottom, y);
      }
    }
    check(ink.left >= kMargin && ink.top >= kMargin && ink.right < png.width - kMargin && ink.bottom < png.height - kMargin,
          `the ${theme} picture (${png.width}×${png.height}) is drawn up to its edge: ${JSON.stringify(ink)}`);
  }
  // The written SVG, drawn by the page: every link label inside the picture and clear of every card, pill, badge and
  // other label, and every card's texts inside their card.
  async function checkLabelsClear(svgText, expected) {
    const drawn = await driver.executeScript(
      `const holder = document.createElement('div');
       holder.style.cssText = 'position: absolute; left: -100000px; top: 0';
       holder.innerHTML = arguments[0];
       document.body.append(holder);
       const svg = holder.querySelector('svg');
       const box = (element) => { const r = element.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
       const named = (css, name) => [...svg.querySelectorAll(css)].map((element) => [name(element), box(element)]);
       const answer = { frame: box(svg),
                        obstacles: [...named('.sc-card-box', () => 'a card'), ...named('.sc-pill', () => 'a pill'),
                                    ...named('.sc-guess circle', () => 'a "?" badge'),
                                    ...named('.sc-badge circle', () => 'a "!" badge')],
                        labels: named('[data-link-label]', (t) => t.textContent.trim()),
                        cardTexts: [...svg.querySelectorAll('.sc-card')].flatMap((card) =>
                          [...card.querySelectorAll('.sc-card-name, .sc-card-line')].map((t) =>
                            [t.textContent.trim(), box(t), box(card.querySelector('.sc-card-box'))])) };
       holder.remove();
       return answer;`, svgText);
    sameJson(drawn.labels.map(([text]) => text).sort(), [...expected.labels].sort(), 'the link labels the SVG draws');
    const [fl, ft, fr, fb] = drawn.frame;
    const meets = ([l, t, r, b], [ol, ot, or, ob]) => l < or && ol < r && t < ob && ot < b;
    for (const [i, [text, label]] of drawn.labels.entries()) {
      const [l, t, r, b] = label;
      check(l >= fl && t >= ft && r <= fr && b <= fb, `the label "${text}" runs out of the picture`);
      const others = [...drawn.obstacles, ...drawn.labels.filter((_, k) => k !== i).map(([name, at]) => [`"${name}"`, at])];
      const under = others.filter(([, at]) => meets(label, at)).map(([name]) => name);
      check(under.length === 0, `the label "${text}" at ${label.map(Math.round)} meets ${under.join(', ')}`);
    }
    check(drawn.cardTexts.length === expected.cardTexts, `the SVG draws ${drawn.cardTexts.length} card texts`);
    for (const [text, [, , right], [, , cardRight]] of drawn.cardTexts) {
      check(right <= cardRight, `"${text}" runs ${(right - cardRight).toFixed(1)} px past its card`);
    }
  }
  // A viewer a user can work with: its drawing shows every lane (the fitted canvas inside the stage's width) and
  // its player bar lies inside the window.
  async function viewerUsable(scope, what) {
    const seen = await driver.executeScript(
      `const view = document.querySelector(arguments[0] + '[data-test="story-view"]');
       const box = (css) => { const r = view.querySelector(css).getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
       const dock = document.querySelector('.ai-dock')?.getBoundingClientRect();
       return { stage: box('[data-test="story-stage"]'), canvas: box('[data-test="story-stage"] .story-canvas'),
                player: box('[data-test="story-player"]'), height: window.innerHeight,
                width: Math.min(window.innerWidth, dock?.left ?? window.innerWidth) };`, scope);
    const [sl, , sr] = seen.stage;
    check(sr <= seen.width + 1, `${what}: the stage runs ${Math.round(sr - seen.width)} px under the assistant or past the window`);
    const [cl, , cr] = seen.canvas;
    check(cl >= sl - 1 && cr <= sr + 1, `${what}: the drawing (${Math.round(cl)}–${Math.round(cr)}) runs past its stage (${Math.round(sl)}–${Math.round(sr)})`);
    const [pl, pt, pr, pb] = seen.player;
    check(pt >= 0 && pb <= seen.height + 1 && pl >= 0 && pr <= seen.width + 1,
          `${what}: the player bar lies at ${seen.player.map(Math.round)} in a window of ${seen.width}×${seen.height}`);
  }
  // Saves the shown map through the export menu; answers the file's path.
  async function exportMap(kind, name) {
    const dialogs = { png: 'Save the map as a PNG picture', svg: 'Save the map as an SVG picture' };
    const path = join(outDir, `${name}.${kind}`);
    await click(driver, viewer('[data-action="story-export"]'));
    await click(driver, `[data-export="${kind}"]`);
    await answerSaveDialog(dialogs[kind], path);
    await driver.wait(async () => existsSync(path), kStepMs, `${path} was not written`);
    return path;
  }
  // The toasts up sit above the assistant's composer, not over the line a user types on.
  async function toastsClearOfTheComposer(theme) {
    await find(driver, '.toast');
    const covered = await driver.executeScript(
      `const field = document.querySelector('[data-test="ai-composer"]').getBoundingClientRect();
       return [...document.querySelectorAll('.toast')].some((toast) => {
         const box = toast.getBoundingClientRect();
         return box.left < field.right && box.right > field.left && box.top < field.bottom && box.bottom > field.top;
       });`);
    check(covered === false, `a toast covers the composer (${theme} theme)`);
  }
  async function askForMap(text) {
    const before = (await cards()).length;
    const field = await find(driver, inView('[data-test="map-request"]'));
    await field.sendKeys(text, Key.ENTER);
    await driver.wait(async () => (await cards()).length === before + 1, kStepMs, 'no table-map card arrived');
    await driver.wait(async () => (await count('[data-test="ai-progress"]')) === 0, kStepMs, 'the turn did not end');
  }
  let mapId = '';
  const listMaps = async () => {
    const answer = await postToHost(driver, { kind: 'invoke', cmd: 'storymap_list', args: { id: kConn } });
    return answer?.value ?? answer?.result ?? answer;
  };

  await runSteps(driver, {
    async setUp() {
      pgSql(`DROP FUNCTION IF EXISTS public.e2e_tm_place_order();
             DROP TABLE IF EXISTS public.e2e_tm_refunds, public.e2e_tm_orders, public.e2e_tm_users,
                                  public.e2e_tm_old_orders_archive_2019, public.e2e_tm_buyers;
             CREATE TABLE public.e2e_tm_users (id int PRIMARY KEY, email text, name text);
             CREATE TABLE public.e2e_tm_buyers (id int PRIMARY KEY, name text);
             CREATE TABLE public.e2e_tm_orders (id int PRIMARY KEY, user_id int REFERENCES public.e2e_tm_users, note text,
                                                buyer_id int REFERENCES public.e2e_tm_buyers);
             CREATE TABLE public.e2e_tm_refunds (id int PRIMARY KEY, e2e_tm_order_id int, amount numeric);
             CREATE TABLE public.e2e_tm_old_orders_archive_2019 (id int PRIMARY KEY);
             INSERT INTO public.e2e_tm_users VALUES (42, 'ann@example.com', 'Ann'), (7, 'bo@example.com', 'Bo');
             INSERT INTO public.e2e_tm_orders VALUES (1, 42, 'first'), (2, 7, 'second');
             INSERT INTO public.e2e_tm_refunds VALUES (1, 1, 9.5);
             CREATE FUNCTION public.e2e_tm_place_order() RETURNS void LANGUAGE sql AS
               $$ INSERT INTO public.e2e_tm_orders SELECT 3, id, 'x' FROM public.e2e_tm_users LIMIT 1 $$;
             INSERT INTO public.e2e_tm_buyers VALUES (1, 'Cy');
             ANALYZE public.e2e_tm_users, public.e2e_tm_orders, public.e2e_tm_refunds, public.e2e_tm_buyers;`);
      await rootKind(driver, 'main');
      const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args: {
        config: { id: kConn, name: kName, color: 'gray', isProduction: false, ssh: null, engine: 'postgres',
                  host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
                  username: process.env.PELMAR_PG_USER, database: scenarioDatabase() },
        password: process.env.PELMAR_PG_PASSWORD, sshSecret: null } });
      check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
      playMap();
      await driver.executeScript('localStorage.setItem("trelvane.assistant", JSON.stringify({ cliPath: arguments[0] }))',
                                 agent.program);
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await openSavedConnection(driver, kName);
      await find(driver, `.rail-item.active[data-conn="${kConn}"]`);
      await click(driver, '[data-action="toggle-assistant"]');
      await find(driver, '[data-test="ai-panel"]');
    },
    async mapsTabFromThePalette() {
      await fromPalette(driver, 'table map', 'Ask for a table map');
      await find(driver, inView('[data-test="map-request"]'));
      await waitText(inView('[data-test="maps-empty"]'), /No table maps yet\. Ask above/, 'the empty list');
      check(!(await (await find(driver, inView('[data-action="ask-map"]'))).isEnabled()), 'Ask for a map is enabled while blank');
      await shot(driver, '01-maps-tab-empty');
    },
    async askForAMapSendsThePrompt() {
      await askForMap('Where do refunds go?');
      const card = '[data-test="ai-tablemap"]';
      await waitForText(driver, `${card} [data-test="tablemap-counts"]`, /^4 tables · 3 steps · 2 issues$/, 'the counts');
      await find(driver, `${card} [data-test="story-canvas"]`);
      const runs = readFileSync(record, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
      check(runs.at(-1).stdin.includes('Make a table map: Where do refunds go?'), 'the prompt did not reach the agent');
      const field = await find(driver, inView('[data-test="map-request"]'));
      check((await field.getAttribute('value')) === '', 'the request field was not cleared');
      // The list under the request box shows the new map without the view being opened again.
      await driver.wait(async () => (await count(inView('.tm-row'))) === 1, kStepMs, 'the list did not take the new map');
      check((await count(inView('[data-test="maps-empty"]'))) === 0, 'the list still says there are no maps');
      await shot(driver, '02-card-in-chat');
    },
    async playFromTheCard() {
      await click(driver, '[data-action="tablemap-play"]');
      await find(driver, overlay('[data-test="story-canvas"]'));
      await driver.wait(async () => (await stateOf('[data-test="story-view"].overlay')).playing, kStepMs, 'Play did not play');
      const state = await stateOf('[data-test="story-view"].overlay');
      check(state.caption.startsWith('Step 1 of 3 · A user'), `the caption reads ${state.caption}`);
      check(state.dim > 0, 'a lit step dims nothing');
      await shot(driver, '04-card-play-overlay');
      await press(Key.ESCAPE);
      await driver.wait(async () => (await count(overlay(''))) === 0, kStepMs, 'Escape did not close the overlay');
    },
    async thePreviewIsAButtonTheKeyboardReaches() {
      const preview = '[data-action="tablemap-preview"] button';
      const [tag, tabIndex] = await driver.executeScript(
        'const button = document.querySelector(arguments[0]); button.focus(); return [button.tagName, button.tabIndex];', preview);
      check(tag === 'BUTTON' && tabIndex >= 0, `the card's preview is a ${tag} at tab index ${tabIndex}`);
      await press(Key.ENTER);
      await find(driver, overlay('[data-test="story-canvas"]'));
      await press(Key.ESCAPE);
      await driver.wait(async () => (await count(overlay(''))) === 0, kStepMs, 'Escape did not close the overlay');
    },
    async openFromTheCardAndAskAboutATable() {
      await click(driver, '[data-action="tablemap-open"]');
      await clickSvg(overlay('[data-node="t:public.e2e_tm_users"]'));
      await waitText(overlay('[data-test="story-inspector"]'), /public\.e2e_tm_users/, 'the table inspector');
      await click(driver, overlay('[data-action="inspector-grid"]'));
      await driver.wait(async () => (await count(overlay(''))) === 0, kStepMs, 'Open in grid left the overlay open');
      await waitText('body', /FROM "public"\."e2e_tm_users"/, 'the table in the grid');
      await shot(driver, '05-open-in-grid');
    },
    async theListShowsTheMap() {
      await fromPalette(driver, 'table maps', 'Table maps —');
      const maps = await listMaps();
      mapId = maps[0].id;
      await driver.wait(async () => (await count(inView('.tm-row'))) === 1, kStepMs, 'the list did not show the map');
      await waitText(inView('.tm-line'), /^4 tables · 3 steps · .+ · “Where do refunds go\?”$/, 'the list line');
      await checkThemedControls(driver, 'the maps tab');
      // "More": one section at a time, and the palette's personal-data action opens its section.
      await click(driver, inView('[data-action="section-domains"]'));
      await find(driver, inView('[data-test="section-domains"]'));
      await click(driver, inView('[data-action="section-domains"]'));
      check((await count(inView('[data-test="section-domains"]'))) === 0, 'a second click left the section open');
      await fromPalette(driver, 'personal data', 'Personal data —');
      await find(driver, inView('[data-test="section-personal"]'));
      await click(driver, inView('[data-action="section-personal"]'));
      await shot(driver, '03-maps-list');
    },
    async theViewerPlays() {
      await click(driver, inView('[data-action="map-open"]'));
      const view = '[data-test="story-view"]:not(.overlay)';
      await find(driver, viewer('[data-test="story-canvas"]'));
      await waitText(viewer('[data-test="story-caption"]'), /AI analysis/, 'the caption without a step');
      await shot(driver, '06-viewer');
      await click(driver, viewer('[data-action="step-next"]'));
      check((await stateOf(view)).caption.startsWith('Step 1 of 3 · A user'), 'Next did not light step 1');
      await press(Key.ARROW_RIGHT);
      await press(Key.ARROW_RIGHT);
      const third = await stateOf(view);
      check(third.caption.startsWith('Step 3 of 3 · ⚠ A refund'), `the arrows reached ${third.caption}`);
      await shot(driver, '07-warning-step');
      await press(Key.ARROW_LEFT);
      check((await stateOf(view)).caption.startsWith('Step 2 of 3'), 'Arrow Left did not step back');
      await click(driver, viewer('[data-action="step-back"]'));
      check((await stateOf(view)).caption.startsWith('Step 1 of 3'), '⏮ did not step back');
      await click(driver, viewer('[data-dot="2"]'));
      check((await stateOf(view)).caption.startsWith('Step 3 of 3'), 'the third dot did not go to step 3');
      await press(' ');
      const restarted = await stateOf(view);
      check(restarted.playing && restarted.caption.startsWith('Step 1 of 3'), 'Play on the last step did not start again');
      await click(driver, viewer('[data-action="speed"]'));
      check((await stateOf(view)).speed === '2×', 'the speed is not 2×');
      await driver.wait(async () => (await stateOf(view)).caption.startsWith('Step 2'), 4000, 'at 2× a step outlasted 2.1 s');
      await shot(driver, '08-playing-2x');
      await click(driver, viewer('[data-action="speed"]'));
      check((await stateOf(view)).speed === '0.5×', 'the speed is not 0.5×');
      await click(driver, viewer('[data-action="play"]'));
      check(!(await stateOf(view)).playing, 'Pause did not pause');
      await click(driver, viewer('[data-action="speed"]'));
    },
    async escapeClosesTheMenuThenTheSelection() {
      await clickSvg(viewer('[data-hit="routine"]'));
      await waitText(viewer('[data-test="story-inspector"]'), /e2e_tm_place_order/, 'the routine inspector');
      await shot(driver, '09-routine-inspector');
      await click(driver, viewer('[data-action="story-export"]'));
      await find(driver, '[data-test="export-menu"]');
      await press(Key.ESCAPE);
      await driver.wait(async () => (await count('[data-test="export-menu"]')) === 0, kStepMs, 'Escape left the menu open');
      check((await count(viewer('[data-test="story-inspector"]'))) === 1, 'the first Escape cleared the selection too');
      await press(Key.ESCAPE);
      await driver.wait(async () => (await count(viewer('[data-test="story-inspector"]'))) === 0, kStepMs,
                        'the second Escape kept the selection');
    },
    async aLinkShowsItsJoin() {
      await clickSvg(viewer('.sc-link [data-hit="guess"]'));
      await waitText(viewer('[data-test="link-strength"]'), /^Guess: no evidence in the database$|^Assumed/, 'the guess');
      await driver.wait(async () => (await count(viewer('[data-test="join-sql"], [data-test="join-note"]'))) > 0, kStepMs, 'no JOIN');
      await driver.wait(async () => !/Finding the join/.test(await driver.executeScript(
        'return document.querySelector(arguments[0])?.textContent ?? ""', viewer('[data-test="story-inspector"]'))), kStepMs,
      'the join lookup never ended');
      await shot(driver, '10-guess-link');
      await press(Key.ESCAPE);
    },
    async checkAGuess() {
      const guesses = await count(viewer('.sc-link-line.guess'));
      await clickSvg(viewer('.sc-link [data-hit="guess"]'));
      await click(driver, viewer('[data-action="check-link"]'));
      await waitText(viewer('[data-test="check-note"]'), /^Confirmed: every value checked \(1\) has a match$/, 'the check');
      await waitText(viewer('[data-test="link-strength"]'), /^(Observed|Proven)/, 'the strength after the check');
      check((await count(viewer('.sc-link-line.guess'))) === guesses - 1, 'the checked link is still dashed');
      await shot(driver, '10b-link-confirmed');
      // The join of a link that is no longer a guess, found again on selecting it.
      await press(Key.ESCAPE);
      await clickSvg(viewer('.sc-link[data-link] [data-hit="link"]'));
      await waitText(viewer('[data-test="join-sql"]'), /JOIN/i, 'the JOIN after the check');
      await shot(driver, '10d-join');
      await click(driver, viewer('[data-action="join-editor"]'));
      await waitText('body', /e2e_tm_orders – e2e_tm_users/, 'the query tab of the JOIN');
      await find(driver, '.query-editor .cm-content');
      await shot(driver, '10e-join-in-editor');
      await fromPalette(driver, 'table maps', 'Table maps —');
      await find(driver, viewer('[data-test="story-canvas"]'));
      await clickSvg(viewer('[data-node="t:public.e2e_tm_orders"]'));
      await click(driver, viewer('[data-action="inspector-structure"]'));
      await waitText('body', /user_id/, 'the structure of e2e_tm_orders');
      await shot(driver, '10f-structure');
      await fromPalette(driver, 'table maps', 'Table maps —');
      await find(driver, viewer('[data-test="story-canvas"]'));
      await press(Key.ESCAPE);
    },
    async followARealRecord() {
      await click(driver, viewer('[data-action="follow"]'));
      await waitText('[data-test="follow-popover"]', /Start from a row of e2e_tm_users\. Its values are shown on this screen only\./,
                     'the follow popover');
      await click(driver, '[data-action="follow-random"]');
      await driver.wait(async () => (await count(viewer('[data-follow-value]'))) === 4, kStepMs, 'no values under the cards');
      await click(driver, viewer('[data-action="follow"]'));
      check((await count(viewer('[data-follow-value]'))) === 0, 'Stop following left the values');
      await click(driver, viewer('[data-action="follow"]'));
      await click(driver, '[data-action="follow-key"]');
      const field = await find(driver, '[data-key-column="id"]');
      await field.sendKeys('0042');
      await click(driver, '[data-action="follow-go"]');
      const userValue = viewer('[data-node="t:public.e2e_tm_users"] [data-follow-value]');
      await waitText(userValue, /^email: ann@example\.com · name: Ann$/, 'the followed user');
      await waitText(viewer('[data-node="t:public.e2e_tm_old_orders_archive_2019"] [data-follow-value]'), /^no row$/, 'no row');
      await shot(driver, '10c-following-0042');
      // The values stay on this screen: not in a picture, not in what the assistant is asked.
      const svgPath = join(outDir, 'following.svg');
      await click(driver, viewer('[data-action="story-export"]'));
      await click(driver, '[data-export="svg"]');
      await answerSaveDialog('Save the map as an SVG picture', svgPath);
      await driver.wait(async () => existsSync(svgPath), kStepMs, 'the SVG was not written');
      check(!readFileSync(svgPath, 'utf8').includes('ann@example.com'), 'the picture carries a followed value');
      agent.play({ ...kSignedIn, record, lines: [kDone] });
      await clickSvg(viewer('[data-node="t:public.e2e_tm_users"]'));
      await click(driver, viewer('[data-action="inspector-ask"]'));
      await driver.wait(async () => readFileSync(record, 'utf8').includes('Tell me more about the e2e_tm_users table'),
                        kStepMs, 'the question did not reach the agent');
      await driver.wait(async () => (await count('[data-test="ai-progress"]')) === 0, kStepMs, 'the turn did not end');
      check(!readFileSync(record, 'utf8').includes('ann@example.com'), 'a followed value reached the assistant');
      await click(driver, viewer('[data-action="follow"]'));
      await press(Key.ESCAPE);
    },
    async exportsReadBack() {
      // Exported while the refund step is lit, which dims the users' card: the picture shows the map at rest.
      await click(driver, viewer('[data-dot="2"]'));
      const lit = await stateOf('[data-test="story-view"]:not(.overlay)');
      check(lit.caption.startsWith('Step 3 of 3') && lit.dim > 0, `the refund step is not lit: ${lit.caption}`);
      check(await driver.executeScript('return document.querySelector(arguments[0]).classList.contains("dim")',
                                       viewer('[data-node="t:public.e2e_tm_users"]')), 'the users card is not dimmed');
      const layout = await driver.executeScript(
        'const svg = document.querySelector(arguments[0]); return { w: Number(svg.getAttribute("width")), h: Number(svg.getAttribute("height")) };',
        viewer('[data-test="story-canvas"]'));
      const files = { png: join(outDir, 'map.png'), svg: join(outDir, 'map.svg'), md: join(outDir, 'map.md') };
      const dialogs = { png: 'Save the map as a PNG picture', svg: 'Save the map as an SVG picture', md: 'Save the analysis as Markdown' };
      for (const kind of ['png', 'svg', 'md']) {
        await click(driver, viewer('[data-action="story-export"]'));
        await click(driver, `[data-export="${kind}"]`);
        await answerSaveDialog(dialogs[kind], files[kind]);
        await toastSays(/Saved/, `the ${kind} toast`);
        await driver.wait(async () => existsSync(files[kind]), kStepMs, `${files[kind]} was not written`);
      }
      const svgText = readFileSync(files.svg, 'utf8');
      const doc = new DOMParser().parseFromString(svgText, 'image/svg+xml');
      const root = doc.documentElement;
      const size = { w: Number(root.getAttribute('width')), h: Number(root.getAttribute('height')) };
      check(root.nodeName === 'svg' && size.w >= layout.w && size.h >= layout.h,
            `the SVG is ${size.w}×${size.h}, smaller than the layout's ${layout.w}×${layout.h}`);
      const png = PNG.sync.read(readFileSync(files.png));
      check(png.width === size.w * 2 && png.height === size.h * 2,
            `the PNG is ${png.width}×${png.height}, the SVG ${size.w}×${size.h}`);
      const colours = new Set();
      for (let i = 0; i < png.data.length; i += 4 * 97) colours.add(png.data.readUInt32BE(i));
      check(colours.size > 3, `the PNG is blank (${colours.size} colours)`);
      await checkPicture(png, 'dark');
      checkInsideEdges(png, 'dark');
      await checkLabelsClear(svgText, { labels: ['placed by', 'refund of'], cardTexts: 8 });
      copyFileSync(files.png, join(option('--artifacts', outDir), '10g-exported-picture-dark.png'));
      check(root.getElementsByTagName('rect')[0].getAttribute('fill') !== null, 'the SVG has no background first');
      check(/stroke-dasharray:\s*5(px)?,?\s*4/.test(svgText), 'the SVG carries no dashed older card in its inline styles');
      check(!svgText.includes('data-pulse') && !svgText.includes('data-follow-value'), 'the SVG carries the pulse or follow values');
      check(!/opacity:\s*0\.14/.test(svgText), 'the SVG keeps the dimming of the lit step');
      const labels = [...root.getElementsByTagName('text')].filter((text) => text.hasAttribute('data-link-label'))
        .map((text) => text.textContent.trim()).sort();
      sameJson(labels, ['placed by', 'refund of'], 'the link labels drawn in the SVG');
      check(root.getElementsByTagName('rect')[0].getAttribute('fill') === await pageBackground(),
            'the SVG background is not the theme\'s');
      const md = readFileSync(files.md, 'utf8');
      check(md.startsWith(`# ${kTitle}\n`), `the Markdown begins ${JSON.stringify(md.slice(0, 40))}`);
      check(md.includes('```mermaid\nflowchart LR') && md.includes(' -->|"placed by"| ') && md.includes('## Findings') &&
            md.includes('## Walkthrough') && md.includes('3. ⚠ **A refund**'), 'the Markdown misses a part');
      check(md.includes('["Sales & #quot;refunds#quot;"]'), 'the quotes of a lane label are not escaped in the diagram');
      await shot(driver, '10g-exported-with-a-lit-step');
      // The same in the light theme, still with the step lit.
      await switchThemeTo(driver, 'light');
      const lightPng = join(outDir, 'map-light.png');
      await click(driver, viewer('[data-action="story-export"]'));
      await click(driver, '[data-export="png"]');
      await answerSaveDialog(dialogs.png, lightPng);
      await driver.wait(async () => existsSync(lightPng), kStepMs, `${lightPng} was not written`);
      const lightPicture = PNG.sync.read(readFileSync(lightPng));
      await checkPicture(lightPicture, 'light');
      checkInsideEdges(lightPicture, 'light');
      copyFileSync(lightPng, join(option('--artifacts', outDir), '10h-exported-picture-light.png'));
      await shot(driver, '10h-exported-with-a-lit-step-light');
      await switchThemeTo(driver, 'dark');
    },
    async anOpenViewerFollowsTheNewDrawing() {
      await fromPalette(driver, 'table maps', 'Table maps —');
      await find(driver, viewer('[data-test="story-canvas"]'));
      const versions = viewer('[data-action="story-versions"]');
      check(!(await (await find(driver, versions)).isEnabled()), '"Versions" is enabled on a map without history');
      // Drawn again from the chat while the viewer stays open on the map.
      const before = (await cards()).length;
      playMap({ map: mapId, ...kCrowded }, 'Orders and refunds, again');
      const composer = await find(driver, '[data-test="ai-composer"]');
      await composer.sendKeys('Draw it again, with the buyers', Key.ENTER);
      await driver.wait(async () => (await cards()).length === before + 1, kStepMs, 'no table-map card arrived');
      await driver.wait(async () => (await count('[data-test="ai-progress"]')) === 0, kStepMs, 'the turn did not end');
      await waitText(viewer('[data-test="story-title"]'), /^Orders and refunds, again$/, 'the open viewer\'s title');
      await driver.wait(async () => (await count(viewer('.sc-card'))) === 5, kStepMs, 'the open viewer kept the old drawing');
      check(await (await find(driver, versions)).isEnabled(), '"Versions" stayed disabled after the new drawing');
      await shot(driver, '11a-open-viewer-follows-the-new-drawing');
      // Its labels and badges crowd the middle: in the pictures of both themes they lie clear of each other.
      const crowded = { labels: ['placed by', 'refund of', 'supported by', 'sells'], cardTexts: 10 };
      for (const theme of ['dark', 'light']) {
        if (theme === 'light') await switchThemeTo(driver, 'light');
        await checkLabelsClear(readFileSync(await exportMap('svg', `crowded-${theme}`), 'utf8'), crowded);
        const png = await exportMap('png', `crowded-${theme}`);
        checkInsideEdges(PNG.sync.read(readFileSync(png)), theme);
        copyFileSync(png, join(option('--artifacts', outDir), `11a-exported-crowded-${theme}.png`));
        if (theme === 'light') await shot(driver, '11a-open-viewer-follows-the-new-drawing-light');
      }
      await switchThemeTo(driver, 'dark');
    },
    async theViewerAndThePaletteAtTheMinimum() {
      await driver.manage().window().setRect({ width: 980, height: 620 });
      await driver.wait(async () => (await driver.executeScript('return window.innerWidth')) <= 980, kStepMs,
                        'the window did not shrink');
      // The placeholder's drawn width against the field's room for text.
      const placeholderFits = () => driver.executeScript(
        `const input = document.getElementById('palette-input');
         const style = getComputedStyle(input);
         const pen = document.createElement('canvas').getContext('2d');
         pen.font = style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily;
         return [pen.measureText(input.placeholder).width,
                 input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)];`);
      for (const theme of ['dark', 'light']) {
        if (theme === 'light') await switchThemeTo(driver, 'light');
        await click(driver, viewer('[data-action="zoom-fit"]'));
        await viewerUsable(':not(.overlay)', `the viewer at 980 × 620 with the assistant open (${theme})`);
        const [says, shows] = await driver.executeScript(
          'const text = document.querySelector(\'[data-testid="palette-button"] span\'); return [text.scrollWidth, text.clientWidth];');
        check(says <= shows, `the title bar's palette button shows ${shows} of its text's ${says} px`);
        await shot(driver, `11c-viewer-at-the-minimum-${theme}`);
        await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
        await find(driver, '#palette-input');
        const [fieldTop, listTop] = await driver.executeScript(
          `return [document.getElementById('palette-input').getBoundingClientRect().height,
                   document.querySelector('.palette-list').getBoundingClientRect().top -
                     document.querySelector('.palette').getBoundingClientRect().top];`);
        check(fieldTop >= 40 && listTop >= 40, `the palette's field is squeezed to ${fieldTop} px`);
        const [needs, room] = await placeholderFits();
        check(needs <= room, `the palette's field shows ${Math.round(room)} of its placeholder's ${Math.round(needs)} px`);
        await shot(driver, `11d-palette-at-the-minimum-${theme}`);
        await press(Key.ESCAPE);
        await driver.wait(async () => (await count('#palette-input')) === 0, kStepMs, 'Escape left the palette open');
      }
      await switchThemeTo(driver, 'dark');
      await driver.manage().window().setRect({ width: 1280, height: 800 });
    },
    async aSecondDrawingIsVersionTwo() {
      await click(driver, viewer('[data-action="story-versions"]'));
      await click(driver, '[data-test="versions-menu"] [data-version="0"]');
      await waitText(viewer('[data-test="older-banner"]'), /You're looking at an older version\./, 'the banner');
      await waitText(viewer('[data-test="story-title"]'), /^Orders "core" and refunds$/, 'the older title');
      await shot(driver, '11-older-version');
      await click(driver, viewer('[data-action="restore-version"]'));
      await toastSays(/Restored that version/, 'the restore toast');
      await toastsClearOfTheComposer('dark');
      await waitText(viewer('[data-test="story-title"]'), /^Orders "core" and refunds$/, 'the restored title');
      check((await count(viewer('[data-test="older-banner"]'))) === 0, 'the restored version is still older');
      await shot(driver, '11b-toast-clear-of-the-composer');
    },
    async lightTheme() {
      await switchThemeTo(driver, 'light');
      // Restored twice, to come back to the same current version: a toast up while the shot is taken.
      for (const title of [/^Orders and refunds, again$/, /^Orders "core" and refunds$/]) {
        await click(driver, viewer('[data-action="story-versions"]'));
        await click(driver, '[data-test="versions-menu"] [data-version="0"]');
        await click(driver, viewer('[data-action="restore-version"]'));
        await waitText(viewer('[data-test="story-title"]'), title, 'the title restored in the light theme');
        await toastsClearOfTheComposer('light');
      }
      await shot(driver, '12-viewer-light');
      await click(driver, viewer('[data-action="maps-back"]'));
      await shot(driver, '13-list-light');
      await switchThemeTo(driver, 'dark');
    },
    async ownWindow() {
      const mainHandle = await driver.getWindowHandle();
      await click(driver, '[data-action="tablemap-window"]');
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 2, kStepMs, 'no map window');
      const other = (await driver.getAllWindowHandles()).find((handle) => handle !== mainHandle);
      await driver.switchTo().window(other);
      await rootKind(driver, 'story');
      check((await driver.executeScript('return document.getElementById("root-kind").dataset.label')).startsWith('smap__'),
            'the map window has no smap__ label');
      await find(driver, '[data-test="story-canvas"]');
      await driver.wait(async () => /refunds/.test(await driver.getTitle()), kStepMs, 'the window is not titled with the map');
      check((await count('[data-action="inspector-grid"]')) === 0, 'the stand-alone window offers main-window actions');
      // Opened 60 below the main window, on a screen 800 high: inside the screen, its player bar in view.
      const rect = await driver.manage().window().getRect();
      check(rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= 1280 && rect.y + rect.height <= 800,
            `the map's window lies at ${JSON.stringify(rect)}, past the 1280 × 800 screen`);
      await viewerUsable('', 'the map\'s own window');
      await shot(driver, '14-own-window');
      await driver.manage().window().setRect({ width: 640, height: 440 });
      await driver.wait(async () => (await driver.executeScript('return window.innerWidth')) <= 640, kStepMs,
                        'the window did not shrink');
      await click(driver, '[data-action="zoom-fit"]');
      await viewerUsable('', 'the map\'s own window at its minimum');
      await shot(driver, '15-own-window-minimum');
      // The map goes; the window opened again says so.
      await driver.switchTo().window(mainHandle);
      await click(driver, inView('[data-action="map-delete"]'));
      await waitText(inView('.tm-row'), /Delete it\?/, 'the inline question');
      await shot(driver, '16-delete-asks');
      await click(driver, inView('[data-action="map-delete-yes"]'));
      await driver.wait(async () => (await count(inView('.tm-row'))) === 0, kStepMs, 'the deleted map stayed listed');
      await driver.switchTo().window(other);
      await waitText('[data-test="story-error"]', /^This table map was deleted\.$/, 'the open window after the delete');
      await driver.navigate().refresh();
      await waitForText(driver, '[data-test="story-window-error"]', /^This table map isn't available any more \(.+\)\.$/,
                        'the gone map\'s window');
      await shot(driver, '17-window-map-gone');
      await driver.switchTo().window(mainHandle);
    },
    async theDeletedMapsCardsSaySo() {
      const says = () => driver.executeScript(
        `return [...document.querySelectorAll('[data-test="ai-tablemap"]')].map((card) =>
           [card.textContent.replace(/\\s+/g, ' ').trim(),
            card.querySelectorAll('[data-action^="tablemap-"]').length]);`);
      await driver.wait(async () => (await says()).every(([text, actions]) => text === 'This map was deleted.' && actions === 0),
                        kStepMs, 'a deleted map\'s card still offers its buttons');
      check((await says()).length === 2, 'the chat lost a card');
      await shot(driver, '18-cards-of-a-deleted-map');
      await switchThemeTo(driver, 'light');
      await checkThemedControls(driver, 'the cards of a deleted map');
      await shot(driver, '18b-cards-of-a-deleted-map-light');
      await switchThemeTo(driver, 'dark');
    },
  });
}

await runWindowTest(scenario);
