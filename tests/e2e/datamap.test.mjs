// End-to-end check of the data map in the real window on PostgreSQL: what uses a table or a column (from the
// sidebar and from the structure view), team notes on a table and a column that survive a restart, and a link
// declared between two tables the database does not link.
//
//   node tests/e2e/datamap.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/datamap
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Key } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  pgSql,
  rootKind,
  runSteps,
  runWindowTest,
  saveAndOpenConnection,
  shot,
  sleep,
  switchThemeTo,
  typeInto,
  waitForText,
  clickButton,
  noModal,
  pageText,
  pickTable,
  selectOption,
  waitForPage,
  checkLooksFinished,
  scenarioDatabase,
} from './harness.mjs';

// Orders point at customers through a foreign key and a view reads orders; order notes name an order without any
// key the database knows of, the link a user declares.
const kFixture = `DROP VIEW IF EXISTS dm_big_orders;
  DROP TABLE IF EXISTS dm_order_notes, dm_orders, dm_customers CASCADE;
  CREATE TABLE dm_customers (id integer PRIMARY KEY, name text);
  CREATE TABLE dm_orders (id integer PRIMARY KEY, customer_id integer REFERENCES dm_customers (id), total numeric);
  CREATE TABLE dm_order_notes (id integer PRIMARY KEY, order_ref integer, body text);
  CREATE VIEW dm_big_orders AS SELECT id, total FROM dm_orders WHERE total > 100;
  INSERT INTO dm_customers VALUES (1, 'Ada');
  INSERT INTO dm_orders VALUES (7, 1, 250);
  INSERT INTO dm_orders VALUES (8, 1, 20);
  INSERT INTO dm_order_notes VALUES (1, 7, 'call first'), (2, 7, 'fragile');
  INSERT INTO dm_order_notes SELECT 100 + i, 8, 'bulk' FROM generate_series(1, 1100) AS i;`;

const kSavedQuery = 'big orders.sql';

async function openTableMenu(driver, table) {
  await driver.executeScript(`document.querySelector('.table-row[data-table$=".${table}"]')
    .dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 120, clientY: 200 }))`);
}

// Selects the table in the sidebar, brings its tab to the front and shows its structure, as a user would.
async function openStructure(driver, table) {
  await find(driver, `.table-row[data-table$=".${table}"]`);
  await driver.wait(async () => {
    const [state, tab] = await driver.executeScript(`
      const name = arguments[0];
      const row = document.querySelector('.table-row[data-table$=".' + name + '"]');
      if (!row.classList.contains('selected')) { row.click(); return ['row', null]; }
      const tab = [...document.querySelectorAll('.editor-tab')]
        .find((t) => t.querySelector('.tab-title')?.innerText.trim() === name);
      if (tab && !tab.classList.contains('active')) return ['tab', tab];
      const view = [...document.querySelectorAll('.structure-view')].find((n) => n.offsetParent !== null);
      if (view?.querySelector('[data-card="head"]')?.innerText.includes(name)) return ['done', null];
      [...document.querySelectorAll('.segmented button')]
        .find((b) => b.offsetParent !== null && b.innerText.trim() === 'Structure')?.click();
      return ['structure', null];`, table);
    if (state === 'tab') await driver.actions().move({ origin: tab }).press().release().perform();
    return state === 'done';
  }, kStepMs, `the structure of ${table} never showed`);
}

async function scenario(context) {
  let { driver } = context;
  pgSql(kFixture);
  const library = join(context.work, 'home', 'Pelmar Queries');
  mkdirSync(library, { recursive: true });
  writeFileSync(join(library, kSavedQuery), 'SELECT id, total FROM dm_orders WHERE total > 100;\n');
  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               user: process.env.PELMAR_PG_USER, password: process.env.PELMAR_PG_PASSWORD };
  const saveConfig = {
    config: { color: 'gray', isProduction: false, ssh: null, id: 'datamap-pg', name: 'Data map PG', engine: 'postgres',
              host: pg.host, port: pg.port, username: pg.user, database: scenarioDatabase() },
    password: pg.password, sshSecret: null,
  };

  await runSteps(driver, {
    async open() {
      await rootKind(driver, 'main');
      await saveAndOpenConnection(driver, saveConfig);
      await find(driver, '.table-row[data-table$=".dm_orders"]');
    },
    async impactFromSidebar() {
      await openTableMenu(driver, 'dm_orders');
      await click(driver, '.menu-item[data-action="impact"]');
      const text = await waitForPage(driver, '.modal-panel', /Used by \(\d+\)[\s\S]*Saved queries \(1\)/, 'the impact');
      check(/Impact of changing dm_orders/.test(text), `title: ${text}`);
      check(/view\s+dm_big_orders/.test(text), `the view that reads orders: ${text}`);
      check(/dm_customers|dm_orders/.test(text), `the foreign key: ${text}`);
      check(text.includes(kSavedQuery), `the saved query: ${text}`);
      check(/\d+ of your queries touch it/.test(text), `the history: ${text}`);
      await checkLooksFinished(driver, 'impact');
      await shot(driver, '01-impact-from-sidebar');
    },
    async impactOpensSavedQuery() {
      await clickButton(driver, '.modal-panel [data-section="saved-queries"]', kSavedQuery);
      await noModal(driver);
      await waitForPage(driver, '.cm-content', /FROM dm_orders WHERE total > 100/, 'the saved query in a tab');
      await shot(driver, '02-saved-query-opened');
    },
    async impactOpensTable() {
      await openTableMenu(driver, 'dm_orders');
      await click(driver, '.menu-item[data-action="impact"]');
      await clickButton(driver, '.modal-panel [data-section="used-by"]', 'dm_big_orders');
      await noModal(driver);
      await waitForPage(driver, '.table-row.selected', /dm_big_orders/, 'the view selected in the sidebar');
      await shot(driver, '03-impact-opened-view');
    },
    async impactOfColumnFromStructure() {
      await openStructure(driver, 'dm_orders');
      await driver.executeScript(`[...document.querySelectorAll('.st-column[data-column="total"] .st-column-impact')]
        .find((n) => n.offsetParent !== null).click()`);
      const text = await waitForPage(driver, '.modal-panel', /Impact of changing dm_orders\.total[\s\S]*Used by/, 'column impact');
      check(/dm_big_orders/.test(text), `the view reads the column: ${text}`);
      await shot(driver, '04-impact-of-column');
      await clickButton(driver, '.modal-foot', 'Close');
      await noModal(driver);
      await clickButton(driver, '.st-toolbar', 'Impact');
      await waitForPage(driver, '.modal-panel', /Impact of changing dm_orders[\s\S]*Saved queries \(1\)/, 'table impact');
      await shot(driver, '05-impact-from-structure');
      await clickButton(driver, '.modal-foot', 'Close');
      await noModal(driver);
    },
    async notes() {
      await clickButton(driver, '.st-toolbar', 'Notes');
      await find(driver, '.object-notes .note-draft');
      const draft = await find(driver, '.object-notes .note-draft');
      await draft.sendKeys('Totals include tax', Key.ENTER);
      await waitForPage(driver, '.object-notes', /Totals include tax/, 'the note added with Enter');
      check((await draft.getAttribute('value')) === '', 'the input is cleared after adding');
      await clickButton(driver, '.object-notes', 'edit');
      const edit = await find(driver, '.object-notes .note-edit');
      await edit.clear();
      await edit.sendKeys('Totals include VAT');
      await clickButton(driver, '.object-notes', 'Save');
      await waitForPage(driver, '.object-notes', /Totals include VAT/, 'the note edited');
      await selectOption(driver, '.notes-column', 'customer_id');
      const columnDraft = (await driver.findElements({ css: '.object-notes .note-draft' }))[1];
      await columnDraft.sendKeys('Blank for walk-in sales');
      await clickButton(driver, '.object-notes[data-node="c:public.dm_orders.customer_id"]', 'Add');
      await waitForPage(driver, '.object-notes[data-node="c:public.dm_orders.customer_id"]', /Blank for walk-in/, 'column note');
      await checkLooksFinished(driver, 'notes');
      await shot(driver, '06-notes');
      // A note over the back end's limit is refused with its message, and the draft stays.
      const long = 'x'.repeat(10_001);
      await driver.executeScript(`const area = document.querySelector('.object-notes .note-draft');
        area.value = arguments[0]; area.dispatchEvent(new Event('input', { bubbles: true }));`, long);
      await clickButton(driver, '.object-notes[data-node="t:public.dm_orders"]', 'Add');
      await waitForText(driver, '.toast-host', /a note holds at most 8000 characters/, 'the limit message');
      await shot(driver, '07-note-limit');
      await driver.executeScript(`const area = document.querySelector('.object-notes .note-draft');
        area.value = ''; area.dispatchEvent(new Event('input', { bubbles: true }));`);
    },
    async closeTheSavedQuery() {
      // A restored query tab comes back in front; the table tabs are what this check reopens.
      await click(driver, '.editor-tab[data-key^="q:"] .tab-close');
      await driver.wait(async () => (await driver.findElements({ css: '.editor-tab[data-key^="q:"]' })).length === 0,
                        kStepMs, 'the query tab stayed');
      await sleep(3000); // the session is saved a moment after a change
    },
  });

  driver = await context.restart();
  await runSteps(driver, {
    async notesSurviveRestart() {
      // The session reopens the connection and its tabs; a click before that settles is undone by it.
      await rootKind(driver, 'main');
      await find(driver, '.table-row[data-table$=".dm_orders"]');
      await sleep(1500);
      await openStructure(driver, 'dm_orders');
      await clickButton(driver, '.st-toolbar', 'Notes');
      await waitForPage(driver, '.object-notes', /Totals include VAT/, 'the table note after a restart');
      await selectOption(driver, '.notes-column', 'customer_id');
      await waitForPage(driver, '.object-notes', /Blank for walk-in sales/, 'the column note after a restart');
      await shot(driver, '08-notes-after-restart');
      await clickButton(driver, '.object-notes[data-node="c:public.dm_orders.customer_id"]', 'delete');
      await driver.wait(async () => !/Blank for walk-in/.test(await pageText(driver, '.object-notes')), kStepMs,
                        'the deleted note stayed');
      await shot(driver, '09-note-deleted');
    },
    async declareLink() {
      await openStructure(driver, 'dm_order_notes');
      await clickButton(driver, '[data-card="constraints"]', 'Declare link…');
      await waitForPage(driver, '.modal-panel', /Declare a link/, 'the dialog');
      await pickTable(driver, '.vfk-parent', 'public.dm_orders');
      await selectOption(driver, '.vfk-pair-child', 'order_ref');
      await selectOption(driver, '.vfk-pair-parent', 'id');
      for (let pairs = 1; pairs < 8; pairs++) await clickButton(driver, '.modal-panel', '+ Column pair');
      const addLeft = await driver.executeScript("return document.querySelectorAll('.vfk-add-pair').length");
      check(addLeft === 0, 'eight pairs offer no further pair');
      await shot(driver, '10-declare-eight-pairs');
      for (let pairs = 8; pairs > 1; pairs--) {
        await driver.executeScript("[...document.querySelectorAll('.vfk-remove')].at(-1).click()");
      }
      await typeInto(driver, '.vfk-note', 'notes name their order');
      await checkLooksFinished(driver, 'declare link');
      await shot(driver, '11-declare-link');
      await clickButton(driver, '.modal-foot', 'Save link');
      await noModal(driver);
      const saved = pgSql('SELECT 1'); // the database itself still has no such key
      check(saved === '1', 'psql answers');
      const keys = pgSql("SELECT count(*) FROM pg_constraint WHERE conrelid = 'dm_order_notes'::regclass AND contype = 'f'");
      check(keys === '0', `the database was not changed: ${keys} foreign keys`);
    },
    async declaredLinkCountsInTheRowPanel() {
      await openStructure(driver, 'dm_orders');
      await clickButton(driver, '.structure-view .segmented', 'Data');
      await click(driver, '.data-grid tr[data-row="0"] td[data-column="total"]');
      if ((await driver.findElements({ css: '.row-inspector' })).length === 0) await clickButton(driver, '.data-grid', 'Row');
      const seven = await waitForPage(driver, '.row-inspector .inspector-references',
                                      /dm_order_notes\.order_ref\s+declared by you\s+2\b/, 'two notes point at order 7');
      check(!/1000\+/.test(seven), seven);
      await shot(driver, '13-row-panel-declared-count');
      await click(driver, '.data-grid tr[data-row="1"] td[data-column="total"]');
      await waitForPage(driver, '.row-inspector .inspector-references', /declared by you\s+1000\+/,
                        'the count of order 8 stops at its cap');
      await shot(driver, '14-row-panel-capped-count');
    },
    async declaredJumpInTheChildGrid() {
      await openStructure(driver, 'dm_order_notes');
      await clickButton(driver, '.structure-view .segmented', 'Data');
      const title = await driver.wait(async () => driver.executeScript(`
        const link = [...document.querySelectorAll('.data-grid td[data-column="order_ref"] [title]')]
          .find((n) => n.offsetParent !== null && /Go to/.test(n.title));
        return link?.title ?? false;`), kStepMs, 'no jump on order_ref');
      check(/Go to dm_orders\.id = 7 \(declared by you\)/.test(title), title);
      await shot(driver, '15-declared-jump');
    },
    async declaredLinkInImpact() {
      await openTableMenu(driver, 'dm_orders');
      await click(driver, '.menu-item[data-action="impact"]');
      const text = await waitForPage(driver, '.modal-panel', /dm_order_notes/, 'the declared link in the impact');
      await shot(driver, '12-impact-with-declared-link');
      check(/dm_order_notes/.test(text), text);
      await clickButton(driver, '.modal-foot', 'Close');
      await noModal(driver);
    },
    async lightTheme() {
      await switchThemeTo(driver, 'light');
      await openTableMenu(driver, 'dm_orders');
      await click(driver, '.menu-item[data-action="impact"]');
      await waitForPage(driver, '.modal-panel', /dm_order_notes/, 'the impact in the light theme');
      await checkLooksFinished(driver, 'impact, light theme');
      await shot(driver, '16-impact-light');
      await clickButton(driver, '.modal-foot', 'Close');
      await noModal(driver);
      await openStructure(driver, 'dm_orders');
      if ((await driver.findElements({ css: '.object-notes' })).length === 0) await clickButton(driver, '.st-toolbar', 'Notes');
      await waitForPage(driver, '.object-notes', /Totals include VAT/, 'the notes in the light theme');
      await checkLooksFinished(driver, 'notes, light theme');
      await shot(driver, '17-notes-light');
    },
  });
}

await runWindowTest(scenario);
