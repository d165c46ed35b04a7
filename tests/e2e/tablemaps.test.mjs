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
  // The written SVG, drawn by the page: every link label inside the picture and clear of every card, and every
  // card's texts inside their card.
  async function checkLabelsClear(svgText) {
    const drawn = await driver.executeScript(
      `const holder = document.createElement('div');
       holder.style.cssText = 'position: absolute; left: -100000px; top: 0';
       holder.innerHTML = arguments[0];
       document.body.append(holder);
       const svg = holder.querySelector('svg');
       const box = (element) => { const r = element.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
       const answer = { frame: box(svg), cards: [...svg.querySelectorAll('.sc-card-box')].map(box),
                        labels: [...svg.querySelectorAll('[data-link-label]')].map((t) => [t.textContent.trim(), box(t)]),
                        cardTexts: [...svg.querySelectorAll('.sc-card')].flatMap((card) =>
                          [...card.querySelectorAll('.sc-card-name, .sc-card-line')].map((t) =>
                            [t.textContent.trim(), box(t), box(card.querySelector('.sc-card-box'))])) };
       holder.remove();
       return answer;`, svgText);
    check(drawn.labels.length === 2, `the SVG draws ${drawn.labels.length} link labels`);
    const [fl, ft, fr, fb] = drawn.frame;
    for (const [text, [l, t, r, b]] of drawn.labels) {
      check(l >= fl && t >= ft && r <= fr && b <= fb, `the label "${text}" runs out of the picture`);
      const under = drawn.cards.find(([cl, ct, cr, cb]) => l < cr && cl < r && t < cb && ct < b);
      check(under === undefined, `the label "${text}" lies under a card`);
    }
    check(drawn.cardTexts.length === 8, `the SVG draws ${drawn.cardTexts.length} card texts`);
    for (const [text, [, , right], [, , cardRight]] of drawn.cardTexts) {
      check(right <= cardRight, `"${text}" runs ${(right - cardRight).toFixed(1)} px past its card`);
    }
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
                                  public.e2e_tm_old_orders_archive_2019;
             CREATE TABLE public.e2e_tm_users (id int PRIMARY KEY, email text, name text);
             CREATE TABLE public.e2e_tm_orders (id int PRIMARY KEY, user_id int REFERENCES public.e2e_tm_users, note text);
             CREATE TABLE public.e2e_tm_refunds (id int PRIMARY KEY, e2e_tm_order_id int, amount numeric);
             CREATE TABLE public.e2e_tm_old_orders_archive_2019 (id int PRIMARY KEY);
             INSERT INTO public.e2e_tm_users VALUES (42, 'ann@example.com', 'Ann'), (7, 'bo@example.com', 'Bo');
             INSERT INTO public.e2e_tm_orders VALUES (1, 42, 'first'), (2, 7, 'second');
             INSERT INTO public.e2e_tm_refunds VALUES (1, 1, 9.5);
             CREATE FUNCTION public.e2e_tm_place_order() RETURNS void LANGUAGE sql AS
               $$ INSERT INTO public.e2e_tm_orders SELECT 3, id, 'x' FROM public.e2e_tm_users LIMIT 1 $$;
             ANALYZE public.e2e_tm_users, public.e2e_tm_orders, public.e2e_tm_refunds;`);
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
      await checkLabelsClear(svgText);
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
    async aSecondDrawingIsVersionTwo() {
      await fromPalette(driver, 'table maps', 'Table maps —');
      await click(driver, viewer('[data-action="maps-back"]'));
      playMap({ map: mapId, summary: 'The second drawing.' }, 'Orders and refunds, again');
      await askForMap('Draw it again');
      await click(driver, inView('[data-action="map-open"]'));
      await waitText(viewer('[data-test="story-title"]'), /^Orders and refunds, again$/, 'the new title');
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
      await shot(driver, '14-own-window');
      await driver.manage().window().setRect({ width: 640, height: 440 });
      await sleep(300);
      await shot(driver, '15-own-window-minimum');
      // The map goes; the window opened again says so.
      await driver.switchTo().window(mainHandle);
      await click(driver, inView('[data-action="map-delete"]'));
      await waitText(inView('.tm-row'), /Delete it\?/, 'the inline question');
      await shot(driver, '16-delete-asks');
      await click(driver, inView('[data-action="map-delete-yes"]'));
      await driver.wait(async () => (await count(inView('.tm-row'))) === 0, kStepMs, 'the deleted map stayed listed');
      await driver.switchTo().window(other);
      await driver.navigate().refresh();
      await waitForText(driver, '[data-test="story-window-error"]', /^This table map isn't available any more \(.+\)\.$/,
                        'the gone map\'s window');
      await shot(driver, '17-window-map-gone');
      await driver.switchTo().window(mainHandle);
    },
  });
}

await runWindowTest(scenario);
