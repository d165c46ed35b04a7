// End-to-end check of the data map's joins in the real window on PostgreSQL: the ways to join two tables from the
// palette and from the query editor's joins menu, why a statement repeats rows, a table's dependencies, and one
// order followed through its customer and its items, where a column the connection hides never reaches the page.
//
//   node tests/e2e/datamap_joins.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/datamap_joins
import { Key } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  fromPalette,
  kStepMs,
  pgSql,
  replaceSql,
  rootKind,
  runSteps,
  runWindowTest,
  saveAndOpenConnection,
  shot,
  switchThemeTo,
  waitForText,
  clickButton,
  noModal,
  pageText,
  pgLockTable,
  pickTable,
  selectOption,
  waitForPage,
  checkLooksFinished,
  sameJson,
  scenarioDatabase,
} from './harness.mjs';

// Customers have orders, shipments and people who hold a number the connection hides; orders have more items
// than the follow counts, each with a tag; a lonely table links to nothing.
const kPlanted = 'PLANTED-078-05-1120';
const kFixture = `DROP VIEW IF EXISTS jp_big_orders;
  DROP TABLE IF EXISTS jp_item_tags, jp_items, jp_people, jp_shipments, jp_orders, jp_customers, jp_lonely CASCADE;
  CREATE TABLE jp_customers (id integer PRIMARY KEY, name text);
  CREATE TABLE jp_orders (id integer PRIMARY KEY, customer_id integer REFERENCES jp_customers (id), total numeric);
  CREATE TABLE jp_items (id integer PRIMARY KEY, order_id integer REFERENCES jp_orders (id), sku text);
  CREATE TABLE jp_people (id integer PRIMARY KEY, customer_id integer REFERENCES jp_customers (id), ssn text);
  CREATE TABLE jp_shipments (id integer PRIMARY KEY, customer_id integer REFERENCES jp_customers (id), carrier text);
  CREATE TABLE jp_item_tags (id integer PRIMARY KEY, item_id integer REFERENCES jp_items (id), tag text);
  CREATE TABLE jp_lonely (id integer PRIMARY KEY, label text);
  CREATE VIEW jp_big_orders AS SELECT id, total FROM jp_orders WHERE total > 100;
  INSERT INTO jp_customers VALUES (1, 'Ada');
  INSERT INTO jp_orders VALUES (7, 1, 250), (8, 1, 20);
  INSERT INTO jp_items SELECT i, 7, 'sku-' || i FROM generate_series(1, 100005) AS i;
  INSERT INTO jp_items VALUES (200001, 8, 'single');
  INSERT INTO jp_item_tags SELECT i, i, 'tag-' || i FROM generate_series(1, 100005) AS i;
  INSERT INTO jp_shipments VALUES (1, 1, 'post');
  INSERT INTO jp_people VALUES (1, 1, '${kPlanted}');
  ANALYZE jp_items;`;

async function shownEditorText(driver) {
  return driver.executeScript(`return [...document.querySelectorAll('.query-editor')]
    .find((editor) => editor.offsetParent !== null)?.querySelector('.cm-content')?.innerText ?? ''`);
}

// The run states on screen (those of hidden tabs stay in the page).
function shownRunStatuses(driver) {
  return driver.executeScript(`return [...document.querySelectorAll('[data-testid="run-status"]')]
    .filter((run) => run.offsetParent !== null).length`);
}

async function openJoinsMenu(driver) {
  await clickButton(driver, '.query-editor .query-toolbar', 'Joins');
  await find(driver, '.popover [data-action="find-join-path"]');
}

// Selects the table in the sidebar and shows one of its views, as a user would.
async function openTableView(driver, table, view) {
  await driver.wait(async () => {
    const state = await driver.executeScript(`
      const [name, view] = arguments;
      const row = document.querySelector('.table-row[data-table$=".' + name + '"]');
      if (!row) return 'wait';
      if (!row.classList.contains('selected')) { row.click(); return 'row'; }
      const tab = [...document.querySelectorAll('.editor-tab')]
        .find((t) => t.querySelector('.tab-title')?.innerText.trim() === name);
      if (tab && !tab.classList.contains('active')) { tab.click(); return 'tab'; }
      const shown = view === 'Structure' ? '.structure-view' : '.data-grid';
      const pane = [...document.querySelectorAll(shown)].find((n) => n.offsetParent !== null);
      if (pane) return 'done';
      [...document.querySelectorAll('.segmented button')]
        .find((b) => b.offsetParent !== null && b.innerText.trim() === view)?.click();
      return 'switch';`, table, view);
    return state === 'done';
  }, kStepMs, `the ${view} of ${table} never showed`);
}

async function scenario(context) {
  const { driver } = context;
  pgSql(kFixture);
  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               user: process.env.PELMAR_PG_USER, password: process.env.PELMAR_PG_PASSWORD };
  const saveConfig = {
    config: { color: 'gray', isProduction: false, ssh: null, id: 'joins-pg', name: 'Joins PG', engine: 'postgres',
              host: pg.host, port: pg.port, username: pg.user, database: scenarioDatabase(),
              assistant: { contextMd: '', contextFile: null, redact: ['*ssn*'], allow: [], dataMode: 'full',
                           allowOnProduction: false, allowAnalyze: false, timeoutSecs: 60 } },
    password: pg.password, sshSecret: null,
  };

  await runSteps(driver, {
    async open() {
      await rootKind(driver, 'main');
      await saveAndOpenConnection(driver, saveConfig);
      await find(driver, '.table-row[data-table$=".jp_orders"]');
    },
    async pathFromThePalette() {
      await fromPalette(driver, 'join path', 'Find join path');
      await waitForPage(driver, '.modal-panel', /Find join path/, 'the path finder');
      await click(driver, '.pf-from input');
      await driver.switchTo().activeElement().sendKeys('JP_');
      const rows = await waitForPage(driver, '.pf-from [role="listbox"]', /jp_customers[\s\S]*jp_orders/, 'the narrowed list');
      const names = rows.split('\n').map((name) => name.trim()).filter(Boolean);
      check(names.every((name) => name.includes('jp_')), `only the names holding what was typed: ${names}`);
      check(names.join() === [...names].sort((a, b) => a.localeCompare(b)).join(), `in order: ${names}`);
      // The map may land after the typing began: the keys are still on the first name.
      const active = await driver.executeScript(`const field = document.querySelector('.pf-from input');
        return document.getElementById(field.getAttribute('aria-activedescendant'))?.textContent.trim() ?? null`);
      check(active === names[0], `the first name under the keys: ${active}`);
      await checkLooksFinished(driver, 'table picker');
      // The session's first picture came out stale (the palette of before) until the page had painted once more.
      await driver.executeAsyncScript('requestAnimationFrame(() => requestAnimationFrame(arguments[0]))');
      await shot(driver, '00-table-picker-narrowed');
      await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
      await driver.wait(async () => (await driver.findElements({ css: '.pf-from [role="listbox"]' })).length === 0, kStepMs,
                        'Escape closes the list');
      check((await driver.findElements({ css: '.modal-panel' })).length === 1, 'Escape in the picker kept the dialog');
      await pickTable(driver, '.pf-from', 'public.jp_customers');
      await pickTable(driver, '.pf-to', 'public.jp_items');
      await clickButton(driver, '.modal-panel', 'Find join path');
      const text = await waitForPage(driver, '.modal-panel .pf-paths', /Shortest[\s\S]*JOIN/, 'the paths');
      check(/jp_orders/.test(text), `the path walks through the orders: ${text}`);
      check(/\bproven\b|declared|fk/i.test(text), `the weakest strength: ${text}`);
      await checkLooksFinished(driver, 'path finder');
      await shot(driver, '01-paths-from-palette');
      await clickButton(driver, '.modal-panel [data-path="0"]', 'Insert JOIN');
      await noModal(driver);
      await driver.wait(async () => /JOIN[\s\S]*jp_orders[\s\S]*jp_items/.test(await shownEditorText(driver)), kStepMs,
                        'the JOIN in a new query tab');
      const title = await pageText(driver, '.editor-tab.active .tab-title');
      check(title.trim() === 'Join path', `the tab's title: ${title}`);
      check((await driver.findElements({ css: '[data-testid="run-status"]' })).length === 0, 'the JOIN was not run');
      check(/^SELECT \*\s+FROM\b/.test(await shownEditorText(driver)), `the tab holds no runnable statement: ${await shownEditorText(driver)}`);
      await shot(driver, '02-join-in-a-query-tab');
      // The statement runs as it was inserted.
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
      await driver.wait(async () => driver.executeScript(`return [...document.querySelectorAll(
        '[data-testid="run-status"][data-status="done"]')].some((run) => run.offsetParent !== null)`), kStepMs,
                        'the inserted join path did not run');
      await shot(driver, '02b-join-path-ran');
    },
    async noPath() {
      await fromPalette(driver, 'join path', 'Find join path');
      await pickTable(driver, '.pf-from', 'public.jp_lonely');
      // By keys alone: type, then Enter takes the first name narrowed to.
      await click(driver, '.pf-to input');
      await driver.switchTo().activeElement().sendKeys('jp_orders', Key.ENTER);
      await driver.wait(async () => (await driver.findElement({ css: '.pf-to input' }).getAttribute('value')) ===
                        'public.jp_orders', kStepMs, 'Enter chose the narrowed table');
      await clickButton(driver, '.modal-panel', 'Find join path');
      await waitForPage(driver, '.modal-panel .pf-none',
                        /^No join path within 6 hops over proven, observed or declared links — try with naming guesses\.$/,
                        'the no-path sentence');
      await shot(driver, '03-no-path');
      await click(driver, '.modal-panel .pf-assumed input');
      await clickButton(driver, '.modal-panel', 'Find join path');
      await waitForPage(driver, '.modal-panel .pf-none', /^No join path within 6 hops\.$/, 'the no-path sentence with guesses');
      await shot(driver, '04-no-path-with-guesses');
      await clickButton(driver, '.modal-foot', 'Close');
      await noModal(driver);
    },
    async pathFromTheJoinsMenu() {
      await replaceSql(driver, 'SELECT * ');
      await openJoinsMenu(driver);
      await shot(driver, '05-joins-menu');
      await click(driver, '.popover [data-action="find-join-path"]');
      await pickTable(driver, '.pf-from', 'public.jp_customers');
      await pickTable(driver, '.pf-to', 'public.jp_orders');
      await clickButton(driver, '.modal-panel', 'Find join path');
      await waitForPage(driver, '.modal-panel .pf-paths', /Shortest/, 'the path');
      const runsBefore = await shownRunStatuses(driver);
      await clickButton(driver, '.modal-panel [data-path="0"]', 'Insert JOIN');
      await noModal(driver);
      await driver.wait(async () => /^SELECT \* FROM[\s\S]*JOIN[\s\S]*jp_orders/.test(await shownEditorText(driver)),
                        kStepMs, 'the JOIN at the cursor');
      check((await shownRunStatuses(driver)) === runsBefore, 'the JOIN was run');
      await shot(driver, '06-join-at-the-cursor');
    },
    async whyDuplicates() {
      await replaceSql(driver, 'SELECT c.name FROM jp_customers c JOIN jp_orders o ON o.customer_id = c.id');
      await openJoinsMenu(driver);
      await click(driver, '.popover [data-action="why-duplicates"]');
      const text = await waitForPage(driver, '.modal-panel .why-card', /jp_customers → jp_orders/, 'the card');
      check(/one jp_customers row/.test(text), text);
      await checkLooksFinished(driver, 'why duplicates');
      await shot(driver, '07-why-duplicates');
      await clickButton(driver, '.modal-foot', 'Close');
      await noModal(driver);
      await replaceSql(driver, ' ');
      await openJoinsMenu(driver);
      await click(driver, '.popover [data-action="why-duplicates"]');
      await waitForText(driver, '.toast-host', /Put the cursor in a SELECT with joins first\./, 'the cursor message');
      check((await driver.findElements({ css: '.modal-panel' })).length === 0, 'no dialog for an empty editor');
      await shot(driver, '08-why-duplicates-empty');
    },
    async dependencies() {
      await openTableView(driver, 'jp_orders', 'Structure');
      await clickButton(driver, '.st-toolbar', 'Dependencies');
      const text = await waitForPage(driver, '[data-card="dependencies"]', /Used by[\s\S]*jp_big_orders/, 'the view uses it');
      check(/Depends on/.test(text), text);
      await shot(driver, '09-dependencies');
      await clickButton(driver, '[data-card="dependencies"]', 'jp_big_orders');
      await waitForPage(driver, '.table-row.selected', /jp_big_orders/, 'the view selected in the sidebar');
      await shot(driver, '10-dependency-opened');
    },
    async followFromTheGrid() {
      await openTableView(driver, 'jp_orders', 'Data');
      const follow = '.data-grid [data-action="follow"]';
      check(await (await find(driver, follow)).getAttribute('disabled') !== null, 'Follow waits for one selected row');
      await click(driver, '.data-grid tr[data-row="0"] td[data-column="total"]');
      await driver.wait(async () => (await (await find(driver, follow)).getAttribute('disabled')) === null, kStepMs,
                        'Follow stayed disabled with one row selected');
      await click(driver, follow);
      const text = await waitForPage(driver, '.modal-panel .follow-panel', /jp_items[\s\S]*20 of 100,000\+/, 'the follow');
      check(/jp_orders #7/.test(text), `the label: ${text}`);
      check(/the row you followed/.test(text), text);
      check(/jp_customers[\s\S]*the row it points at \(jp_orders\.customer_id → jp_customers\.id\)/.test(text), text);
      check(/rows pointing at it/.test(text), text);
      check(/jp_shipments/.test(text), `two hops away: ${text}`);
      // The tags are reached only from the 20 items shown: their count says so.
      const tags = await driver.executeScript(`const entry = document.querySelector('.follow-table[data-node$=".jp_item_tags"]');
        return entry && { count: entry.querySelector('.follow-count').textContent.trim(),
                          sample: entry.querySelector('[data-test="follow-sample"]')?.textContent.trim() ?? null };`);
      sameJson(tags, { count: '20', sample: 'of the 20 shown' }, 'the tags of the shown items');
      check((await driver.executeScript(`return document.querySelector(
        '.follow-table[data-node$=".jp_items"] [data-test="follow-sample"]')`)) === null, 'the capped items say they are a sample');
      const startRow = await driver.executeScript(`const grid = document.querySelector('.follow-table .follow-grid');
        const row = grid.querySelector('tbody tr').getBoundingClientRect();
        return { rowBottom: row.bottom, visibleBottom: grid.getBoundingClientRect().top + grid.clientHeight };`);
      check(startRow.rowBottom <= startRow.visibleBottom + 0.5, `the start row is cut: ${JSON.stringify(startRow)}`);
      await checkLooksFinished(driver, 'follow');
      await shot(driver, '11-follow');
    },
    async followHidesTheHiddenColumn() {
      const text = await pageText(driver, '.modal-panel');
      check(/Stopped: not followed into jp_people/.test(text), `the hidden table is not followed into: ${text}`);
      check(!/\bssn\b/.test(text), `a hidden column in the panel: ${text}`);
      const page = await driver.executeScript('return document.body.innerText + document.body.innerHTML');
      check(!page.includes(kPlanted), 'the hidden value reached the page');
      await shot(driver, '12-follow-stopped-at-hidden');
    },
    async hiddenColumnInNoPicker() {
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await noModal(driver);
      await openTableView(driver, 'jp_orders', 'Structure');
      await clickButton(driver, '[data-card="constraints"]', 'Declare link…');
      await pickTable(driver, '.vfk-child', 'public.jp_people');
      const offered = await driver.executeScript(
        "return [...document.querySelector('.vfk-pair-child').options].map((o) => o.text.trim())");
      check(offered.includes('customer_id') && !offered.includes('ssn'), `the columns offered: ${offered.join(', ')}`);
      await shot(driver, '13-declare-link-without-hidden-column');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await noModal(driver);
    },
    async followOptions() {
      await openTableView(driver, 'jp_orders', 'Data');
      await click(driver, '.data-grid tr[data-row="0"] td[data-column="total"]');
      await click(driver, '.data-grid [data-action="follow"]');
      await waitForPage(driver, '.modal-panel .follow-panel', /jp_items/, 'the follow again');
      await selectOption(driver, '.follow-depth', '1');
      const one = await waitForPage(driver, '.modal-panel .follow-panel', /Stopped: depth 1 reached/, 'the follow at one hop');
      check(!/jp_shipments/.test(one), `one hop still shows the second: ${one}`);
      await shot(driver, '14-follow-one-hop');
      await click(driver, '.follow-observed input');
      await driver.wait(async () => driver.executeScript(
        "return document.querySelector('.follow-observed input').checked && !document.querySelector('.follow-panel[data-loading]')"),
      kStepMs, 'the follow with observed links');
      await selectOption(driver, '.follow-depth', '2');
      await waitForPage(driver, '.modal-panel .follow-panel', /jp_shipments/, 'back to two hops');
    },
    async newerFollowDropsTheOlder() {
      // Counts the follows sent and answered, so the test knows when the older answer has landed.
      await driver.executeScript(`
        const handler = window.webkit.messageHandlers.pelmar;
        // Held from the page, so that a collection doesn't give back a fresh handler without the wrapper.
        window.__followsHandler = handler;
        const post = handler.postMessage.bind(handler);
        window.__follows = { sent: 0, answered: 0 };
        handler.postMessage = (message) => {
          const answer = post(message);
          if (message && message.cmd === 'datamap_follow') {
            window.__follows.sent += 1;
            answer.finally(() => (window.__follows.answered += 1));
          }
          return answer;
        };`);
      const follows = () => driver.executeScript('return window.__follows');
      const waitingOnLock = () => pgSql(`SELECT count(*) FROM pg_stat_activity
        WHERE wait_event_type = 'Lock' AND query ILIKE '%jp_shipments%'`);
      const lock = pgLockTable('jp_shipments');
      try {
        await lock.held;
        // Three hops read jp_shipments and wait on the lock; one hop never reaches it.
        await selectOption(driver, '.follow-depth', '3');
        await driver.wait(async () => waitingOnLock() !== '0', kStepMs, 'the first follow never waited on the lock');
        await selectOption(driver, '.follow-depth', '1');
        await waitForPage(driver, '.modal-panel .follow-panel', /Stopped: depth 1 reached/, 'the newer follow');
        const counted = await follows();
        // A handler the page let go of comes back without the wrapper, and the follows are no longer counted.
        check(counted.sent === 2, `the follows sent were not both counted: ${JSON.stringify(counted)}`);
        check(counted.answered === 1, `the older follow answered early: ${JSON.stringify(counted)}`);
        await shot(driver, '15-newer-follow-while-the-older-waits');
      } finally {
        await lock.release();
      }
      await driver.wait(async () => (await follows()).answered === 2, kStepMs, 'the older follow never answered');
      const text = await pageText(driver, '.modal-panel .follow-panel');
      check(/Stopped: depth 1 reached/.test(text) && !/jp_shipments/.test(text), `the older answer shows: ${text}`);
      const depth = await driver.executeScript("return document.querySelector('.follow-depth').value");
      check(depth === '1', `the hops shown: ${depth}`);
      await shot(driver, '16-older-follow-dropped');
      await selectOption(driver, '.follow-depth', '2');
      await waitForPage(driver, '.modal-panel .follow-panel', /jp_shipments/, 'back to two hops');
    },
    async followOpensAQueryTab() {
      await driver.executeScript(`[...document.querySelectorAll('.follow-toggle')]
        .find((t) => t.innerText.includes('jp_items')).click()`);
      await clickButton(driver, '.follow-table[data-node="t:public.jp_items"]', 'Open in a query tab');
      await noModal(driver);
      await driver.wait(async () => /SELECT[\s\S]*jp_items/.test(await shownEditorText(driver)), kStepMs, 'the SELECT');
      const title = await pageText(driver, '.editor-tab.active .tab-title');
      check(title.trim() === 'Follow: jp_items', `the tab's title: ${title}`);
      // Only the shown tab counts: the join path run earlier stays in its own tab.
      check((await shownRunStatuses(driver)) === 0, 'the SELECT was run');
      const values = await driver.executeScript(`return [...document.querySelectorAll('.param-bar .param-value')]
        .filter((input) => input.offsetParent !== null).map((input) => input.value)`);
      check(values.includes('7'), `the key value as a parameter: ${values.join(', ')}`);
      await shot(driver, '17-follow-query-tab');
    },
    async paletteExplainsFollow() {
      await fromPalette(driver, 'follow', 'Follow record');
      await waitForText(driver, '.toast-host', /Select one row in the grid, then click Follow\.|Open a table, select one row/,
                        'the explanation');
      await shot(driver, '18-palette-follow');
    },
    async maskedValues() {
      // A profile that shares only names and numbers masks the texts the follow reads.
      await saveAndOpenConnection(driver, { ...saveConfig, config: { ...saveConfig.config, id: 'joins-pg-numbers',
        name: 'Joins PG numbers', assistant: { ...saveConfig.config.assistant, dataMode: 'schemaAndNumbers' } } });
      await find(driver, '.table-row[data-table$=".jp_orders"]');
      await openTableView(driver, 'jp_orders', 'Data');
      await click(driver, '.data-grid tr[data-row="0"] td[data-column="total"]');
      await click(driver, '.data-grid [data-action="follow"]');
      await waitForPage(driver, '.modal-panel .follow-panel', /jp_customers/, 'the follow on the second profile');
      await driver.executeScript(`[...document.querySelectorAll('.follow-toggle')]
        .find((t) => t.innerText.includes('jp_customers')).click()`);
      const text = await waitForPage(driver, '.follow-table[data-node="t:public.jp_customers"]', /masked: name/,
                                     'the masked column');
      check(!/\bAda\b/.test(text), `a masked value shows: ${text}`);
      await shot(driver, '19-follow-masked');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await noModal(driver);
    },
    async lightTheme() {
      await switchThemeTo(driver, 'light');
      await fromPalette(driver, 'join path', 'Find join path');
      await pickTable(driver, '.pf-from', 'public.jp_customers');
      await pickTable(driver, '.pf-to', 'public.jp_items');
      await clickButton(driver, '.modal-panel', 'Find join path');
      await waitForPage(driver, '.modal-panel .pf-paths', /Shortest/, 'the paths in the light theme');
      await checkLooksFinished(driver, 'path finder, light theme');
      await shot(driver, '20-paths-light');
      await click(driver, '.pf-to input');
      await waitForPage(driver, '.pf-to [role="option"][aria-selected="true"]', /^public\.jp_items$/, 'the chosen row marked');
      await shot(driver, '21-table-picker-light');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await driver.findElements({ css: '.pf-to [role="listbox"]' })).length === 0, kStepMs,
                        'Escape closes the list');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await noModal(driver);
      // The follow's counts of a sample, in the light theme.
      await openTableView(driver, 'jp_orders', 'Data');
      await click(driver, '.data-grid tr[data-row="0"] td[data-column="total"]');
      await click(driver, '.data-grid [data-action="follow"]');
      await waitForPage(driver, '.modal-panel .follow-panel', /jp_item_tags[\s\S]*of the 20 shown/, 'the sample in the light theme');
      await checkLooksFinished(driver, 'follow, light theme');
      await shot(driver, '22-follow-sample-light');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await noModal(driver);
    },
  });
}

await runWindowTest(scenario);
