// End-to-end check of the code object dialog and the tab that edits a definition: a function's, a view's and a
// trigger's definition opened from the sidebar on PostgreSQL, MariaDB and SQLite; Edit opening the definition in
// a tab bound to the object; Apply on a production connection after typing its name; a failing Apply pointing at
// the server's error and changing nothing; Reload from server; a table opened from the dependency tree.
//
//   node tests/e2e/codeobject.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/codeobject

import { join } from 'node:path';

import { By, Key } from 'selenium-webdriver';

import {
  check,
  find,
  kStepMs,
  openSavedConnection,
  runSteps,
  runWindowTest,
  sameJson,
  saveProfiles,
  scrollSidebarTree,
  shot,
  shotAtMinimumSize,
  typeInto,
  pgSql,
  replaceEditorText,
  sqliteSql,
  mariadbSql,
  scenarioDatabase,
} from './harness.mjs';

const kPg = 'Objects PG';
const kMaria = 'Objects Maria';
const kLite = 'Objects Lite';
const kMyDatabase = 'co_maria';

const viewNumber = () => pgSql("SELECT pg_get_viewdef('public.co_people'::regclass)").match(/(\d+) AS n/)?.[1];

async function scenario({ driver, work }) {
  pgSql('DROP VIEW IF EXISTS co_people, co_recent; DROP TABLE IF EXISTS co_items; ' +
        'CREATE VIEW co_people AS SELECT 1 AS n; ' +
        'CREATE TABLE co_items (id int, touched timestamptz); ' +
        'CREATE VIEW co_recent AS SELECT id FROM co_items; ' +
        'CREATE OR REPLACE FUNCTION co_double(a integer) RETURNS integer LANGUAGE sql AS $$SELECT a * 2$$; ' +
        'CREATE OR REPLACE FUNCTION co_touch() RETURNS trigger LANGUAGE plpgsql ' +
        'AS $$BEGIN NEW.touched := now(); RETURN NEW; END$$; ' +
        'CREATE TRIGGER co_touch_items BEFORE INSERT ON co_items FOR EACH ROW EXECUTE FUNCTION co_touch()');
  mariadbSql(`DROP DATABASE IF EXISTS ${kMyDatabase}; CREATE DATABASE ${kMyDatabase}; USE ${kMyDatabase}; ` +
          'CREATE TABLE items (id int, qty int); ' +
          'CREATE VIEW big_items AS SELECT id FROM items WHERE qty > 10; ' +
          'CREATE FUNCTION triple(a int) RETURNS int DETERMINISTIC RETURN a * 3; ' +
          'CREATE TRIGGER items_qty BEFORE INSERT ON items FOR EACH ROW SET NEW.qty = COALESCE(NEW.qty, 0)');
  const liteFile = join(work, 'objects.sqlite');
  sqliteSql(liteFile)('CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, stamp TEXT); ' +
                      'CREATE VIEW long_notes AS SELECT id FROM notes WHERE length(body) > 100; ' +
                      "CREATE TRIGGER notes_stamp AFTER INSERT ON notes BEGIN UPDATE notes SET stamp = 'now' " +
                      'WHERE id = NEW.id; END');

  const profiles = [
    { config: { color: 'red', isProduction: true, ssh: null, id: 'co-pg', name: kPg, engine: 'postgres',
                host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
                username: process.env.PELMAR_PG_USER, database: scenarioDatabase() },
      password: process.env.PELMAR_PG_PASSWORD },
    { config: { color: 'gray', isProduction: false, ssh: null, id: 'co-maria', name: kMaria, engine: 'mysql',
                host: process.env.PELMAR_MY_HOST, port: Number(process.env.PELMAR_MY_PORT),
                username: process.env.PELMAR_MY_USER, database: kMyDatabase },
      password: process.env.PELMAR_MY_PASSWORD },
    { config: { color: 'gray', isProduction: false, ssh: null, id: 'co-lite', name: kLite, engine: 'sqlite',
                database: liteFile },
      password: null },
  ];

  // Waits in the page: the sidebar and the editor redraw their elements while a test holds them.
  const present = (css) => driver.wait(
    () => driver.executeScript('return document.querySelector(arguments[0]) !== null', css), kStepMs,
    `${css} did not appear`);
  const dialog = () => present('[data-testid="code-object-view"]');
  const activeEditor = '.tab-body:not([style*="display: none"]) .query-editor .cm-content';
  const editorText = () => driver.executeScript(
    `return document.querySelector('${activeEditor}')?.innerText ?? ''`);
  const gone = (css) => driver.wait(async () => (await driver.findElements(By.css(css))).length === 0, kStepMs,
                                    `${css} is still there`);

  const textIn = (css) => driver.executeScript('return document.querySelector(arguments[0])?.innerText ?? null', css);
  async function showsText(css, pattern, what) {
    await driver.wait(async () => pattern.test((await textIn(css)) ?? ''), kStepMs, `${what}: ${css} never matched ${pattern}`);
  }
  async function press(css) {
    await driver.wait(async () => {
      try {
        const element = await driver.findElement(By.css(css));
        if (!(await element.isEnabled())) return false;
        // A long sidebar (other scenarios' tables in the shared database) can hold the row below the fold.
        await driver.executeScript(
          "document.querySelector(arguments[0])?.scrollIntoView({ block: 'center' })", css);
        await element.click();
        return true;
      } catch (error) {
        if (error.name === 'NoSuchElementError') {
          await scrollSidebarTree(driver);
          return false;
        }
        if (error.name === 'StaleElementReferenceError') return false;
        throw error;
      }
    }, kStepMs, `${css} could not be clicked`);
  }
  const definitionShows = (pattern, what) =>
    showsText('[data-testid="code-object-definition"] .cm-content', pattern, what);

  async function closeDialog() {
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await gone('[data-testid="code-object-view"]');
  }

  async function openObject(kind, name) {
    await press(`.object-row[data-object^="${kind}:"][data-object$="${name}"]`);
    await dialog();
  }

  async function openViewDefinition(key) {
    await present(`.table-row[data-table="${key}"]`);
    // The event goes to the row there at that moment.
    await driver.executeScript(`document.querySelector('.table-row[data-table="${key}"]')
      .dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 120, clientY: 200 }))`);
    await press('[data-action="view-definition"]');
    await dialog();
  }

  async function openConnection(name, id) {
    if ((await driver.findElements(By.css('.rail-add'))).length > 0) await press('.rail-add');
    await openSavedConnection(driver, name);
    await present(`.rail-item.active[data-conn="${id}"]`);
    await present('.table-row');
  }

  async function applyOnProduction() {
    await press('[data-action="apply-object"]');
    await typeInto(driver, '#danger-field', kPg);
    await (await find(driver, '#danger-field')).sendKeys(Key.ENTER);
  }

  await runSteps(driver, {
    async openConnections() {
      await saveProfiles(driver, profiles);
      await openConnection(kPg, 'co-pg');
    },
    async postgresFunction() {
      await openObject('function', 'co_double');
      await showsText('[data-testid="code-object-name"]', /^co_double\(a integer\)$/, 'the header');
      await definitionShows(/a \* 2/, 'the function body');
      check((await driver.findElements(By.css('[data-action="execute-object"]'))).length === 1, 'no Execute…');
      await shot(driver, '01-pg-function');
      await closeDialog();
    },
    async postgresTrigger() {
      await openObject('trigger', 'co_touch_items');
      await showsText('[data-testid="code-object-kind"]', /^trigger on /, 'the trigger kind line');
      await definitionShows(/CREATE TRIGGER co_touch_items BEFORE INSERT/, 'the trigger definition');
      check((await driver.findElements(By.css('[data-action="execute-object"]'))).length === 0, 'Execute… on a trigger');
      await shot(driver, '02-pg-trigger');
      await closeDialog();
    },
    async postgresViewEditsInItsTab() {
      await openViewDefinition('public.co_people');
      await definitionShows(/1 AS n/, 'the view definition');
      await shot(driver, '03-pg-view');
      await press('[data-action="edit-object"]');
      await gone('[data-testid="code-object-view"]');
      await showsText('[data-testid="code-object-bar"] .code-object-text',
                      /^Editing view co_people\. Apply runs this text as its new definition — as one change where the engine allows it\.$/,
                      'the bar');
      await driver.wait(async () => /1 AS n/.test(await editorText()), kStepMs, 'the definition is not in the editor');
      check((await driver.findElements(By.css('[data-testid="not-applied"]'))).length === 0, 'fresh text is not applied?');
      await shot(driver, '04-edit-tab');
    },
    async applyOnProductionAfterTypingItsName() {
      await replaceEditorText(driver, await find(driver, activeEditor),
                              'CREATE OR REPLACE VIEW public.co_people AS SELECT 2 AS n');
      await showsText('[data-testid="not-applied"]', /^not applied yet$/, 'the unapplied mark');
      await press('[data-action="apply-object"]');
      await showsText('#danger-title', /Apply view co_people on PRODUCTION/, 'the production question');
      await shot(driver, '05-production-confirmation');
      await typeInto(driver, '#danger-field', kPg);
      await (await find(driver, '#danger-field')).sendKeys(Key.ENTER);
      await showsText('.toast', /Applied view co_people/, 'the applied toast');
      sameJson(viewNumber(), '2', 'the new definition in the database');
      await gone('[data-testid="not-applied"]');
      await shot(driver, '06-applied');
    },
    async failingApplyPointsAtTheError() {
      await replaceEditorText(driver, await find(driver, activeEditor),
                              `CREATE OR REPLACE VIEW public.co_people AS${Key.ENTER}SELEC 5 AS n`);
      await applyOnProduction();
      await showsText('[data-testid="code-object-error"]', /syntax error at or near "SELEC"/,
                        'the failure notice');
      await showsText('[data-testid="code-object-error-place"]', /^Line 2, column \d+:/, 'the place');
      await driver.wait(async () => driver.executeScript(
        `return document.querySelector('${activeEditor} .cm-lintRange-error')?.textContent ?? ''`)
        .then((text) => text === 'SELEC'), kStepMs, 'the editor does not underline SELEC');
      sameJson(viewNumber(), '2', 'the failed apply changed nothing');
      await shot(driver, '07-apply-failed');
      await shotAtMinimumSize(driver, '08-apply-failed-min');
      await press('[data-testid="code-object-error"] button');
    },
    async reloadFromServer() {
      pgSql('CREATE OR REPLACE VIEW co_people AS SELECT 3 AS n');
      await press('[data-action="reload-object"]');
      await driver.wait(async () => /3 AS n/.test(await editorText()), kStepMs, 'the reloaded definition');
      await gone('[data-testid="not-applied"]');
      await shot(driver, '09-reloaded');
    },
    async dependenciesOpenTheTable() {
      await openViewDefinition('public.co_recent');
      await press('[data-tab="dependencies"]');
      await showsText('[data-section="dependsOn"]', /Depends on 1/, 'what the view uses');
      await press('[data-lineage="table:public.co_items()"] .lineage-expand');
      await showsText('[data-lineage="table:public.co_items()"]', /co_recent|nothing further/, 'the expanded table');
      await shot(driver, '10-dependencies');
      await press('[data-lineage="table:public.co_items()"] > .lineage-row .lineage-name');
      await gone('[data-testid="code-object-view"]');
      const front = await driver.executeScript(
        "return document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get('workspace').mainTab");
      check(front === 'structure', `the front tab is ${front}`);
      await shot(driver, '11-dependency-opened');
    },
    async mariadbDefinitions() {
      await openConnection(kMaria, 'co-maria');
      await openObject('function', 'triple');
      await definitionShows(/a \* 3/, 'the MariaDB function');
      await shot(driver, '12-maria-function');
      await closeDialog();
      await openObject('trigger', 'items_qty');
      await definitionShows(/COALESCE/, 'the MariaDB trigger');
      await shot(driver, '13-maria-trigger');
      await closeDialog();
      await openViewDefinition(".big_items");
      await definitionShows(/qty/, 'the MariaDB view');
      await shot(driver, '14-maria-view');
      await closeDialog();
    },
    async sqliteDefinitions() {
      await openConnection(kLite, 'co-lite');
      await openObject('trigger', 'notes_stamp');
      await definitionShows(/CREATE TRIGGER notes_stamp AFTER INSERT/, 'the SQLite trigger');
      await shot(driver, '15-sqlite-trigger');
      await closeDialog();
      await openViewDefinition('.long_notes');
      await definitionShows(/length\(body\) > 100/, 'the SQLite view');
      check((await driver.findElements(By.css('[data-action="execute-object"]'))).length === 0, 'Execute… on SQLite');
      await shot(driver, '16-sqlite-view');
      await shotAtMinimumSize(driver, '17-sqlite-view-min');
      await closeDialog();
    },
  });
  pgSql('DROP VIEW IF EXISTS co_people, co_recent; DROP TABLE IF EXISTS co_items; DROP FUNCTION IF EXISTS co_double(integer); ' +
        'DROP FUNCTION IF EXISTS co_touch()');
  mariadbSql(`DROP DATABASE IF EXISTS ${kMyDatabase}`);
}

await runWindowTest(scenario);
