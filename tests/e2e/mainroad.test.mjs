// End-to-end walk of the main road a new user takes, against the test PostgreSQL: a failed connection test shows
// its whole message where the user looks, the palette and the shortcut help offer only views that exist, a
// shift-click row selection copies its rows with Ctrl+C and paints no text selection, the editor's syntax colours
// follow the theme, filters read whole and count honestly at the minimum size, and a MariaDB connection without a
// database offers its databases in the sidebar, whose tables' DDL holds every constraint the server has.
//
//   node tests/e2e/mainroad.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/mainroad
import { execFileSync } from 'node:child_process';

import { By, Key } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  openSavedConnection,
  rootKind,
  runSteps,
  runWindowTest,
  savePostgresConnection,
  shot,
  sleep,
  testPostgres,
  textOf,
  typeInto,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

const pg = testPostgres();
const kConnection = 'Road PG';

function psql(sql) {
  execFileSync('psql', ['-X', '-v', 'ON_ERROR_STOP=1', '-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d',
                        scenarioDatabase(), '-c', sql], {
    env: { ...process.env, PGPASSWORD: pg.password },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
}

const kFixture = `
DROP SCHEMA IF EXISTS e2e_road CASCADE;
CREATE SCHEMA e2e_road;
CREATE TABLE e2e_road.owners (id int PRIMARY KEY, name text NOT NULL);
CREATE TABLE e2e_road.pets (
  id int PRIMARY KEY,
  owner_id int NOT NULL CONSTRAINT pets_owner_fk REFERENCES e2e_road.owners (id) ON DELETE CASCADE,
  legs int CONSTRAINT pets_legs_check CHECK (legs BETWEEN 0 AND 8),
  name text);
INSERT INTO e2e_road.owners SELECT g, 'owner ' || g FROM generate_series(1, 5) g;
INSERT INTO e2e_road.pets SELECT g, 1 + g % 5, g % 5, CASE WHEN g % 2 = 0 THEN 'cat ' || g ELSE 'dog ' || g END
  FROM generate_series(1, 40) g;
ANALYZE e2e_road.owners, e2e_road.pets;
`;

const my = {
  host: process.env.PELMAR_MY_HOST,
  port: process.env.PELMAR_MY_PORT,
  user: process.env.PELMAR_MY_USER,
  password: process.env.PELMAR_MY_PASSWORD,
};

function mariadb(sql) {
  return execFileSync('mariadb', ['--no-defaults', '-N', '-B', '-h', my.host, '-P', String(my.port), '-u', my.user,
                                  '-e', sql], {
    encoding: 'utf8',
    env: { ...process.env, MYSQL_PWD: my.password },
  }).trim();
}

const kMariaFixture = `
DROP DATABASE IF EXISTS e2e_road_shop;
CREATE DATABASE e2e_road_shop;
CREATE TABLE e2e_road_shop.owners (id int PRIMARY KEY, name varchar(40) NOT NULL);
CREATE TABLE e2e_road_shop.pets (
  id int PRIMARY KEY,
  owner_id int NOT NULL,
  legs int,
  name varchar(40),
  CONSTRAINT pets_legs_check CHECK (legs BETWEEN 0 AND 8),
  CONSTRAINT pets_owner_fk FOREIGN KEY (owner_id) REFERENCES e2e_road_shop.owners (id) ON DELETE CASCADE);
`;

// Compared without quotes, spaces and brackets, and in one letter case: the engine writes its own spacing.
const bare = (text) => text.toLowerCase().replace(/["`()\s]/g, '');

const ctrl = (driver, key) => driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();

// Labels a user reads that would lead to a view of later work.
const kLaterViews = /assistant|agent/i;
// Built, and naming the assistant or agents: the audit log (who changed what, agents included) and table maps (drawn
// by the assistant).
const kBuiltView = /^(Audit log|Who changed what: palette → Audit log|Table maps —|Ask for a table map…)/;

async function scenario({ driver }) {
  const editor = () => find(driver, '.query-editor .cm-content');

  const steps = {
    async failedTestIsShownWhereTheUserLooks() {
      psql(kFixture);
      await rootKind(driver, 'main');
      await click(driver, '#launcher-new');
      await find(driver, '#form-name');
      const pressed = await driver.executeScript(
        "return document.querySelector('.engine-choice[aria-pressed=\"true\"]')?.dataset.engine");
      check(pressed === 'mysql', `a new form starts on ${pressed}`);
      check((await driver.findElements(By.css('.field-error'))).length === 0, 'a new form shows a validation message');
      await shot(driver, '04-new-form');
      await click(driver, '.engine-choice[data-engine="postgres"]');
      await typeInto(driver, '#form-name', 'Nowhere');
      await typeInto(driver, '#form-port', '1');
      await click(driver, '#form-test');
      const footer = await waitForText(driver, '#form-footer-status', /^Failed: ./, 'the failed test');
      const status = await textOf(driver, '#form-status .status-text');
      check(footer === `Failed: ${status}`, `the footer cuts the message: ${footer} | ${status}`);
      const placed = await driver.executeScript(`
        const card = document.querySelector('#form-status').getBoundingClientRect();
        const foot = document.querySelector('.form-foot').getBoundingClientRect();
        const text = document.querySelector('#form-footer-status');
        return { above: card.bottom <= foot.top + 1, inView: card.top >= 0, whole: text.scrollWidth <= text.clientWidth };`);
      check(placed.above && placed.inView && placed.whole, `the failed test is hidden: ${JSON.stringify(placed)}`);
      await shot(driver, '04-test-failed');
      await typeInto(driver, '#form-name', ' ');
      await (await find(driver, '#form-name')).sendKeys(Key.BACK_SPACE);
      await click(driver, '#form-test');
      await waitForText(driver, '#form-footer-status', /Give the connection a name/, 'the validation failure');
      const focused = await driver.executeScript('return document.activeElement?.id');
      check(focused === 'form-name', `the focus went to ${focused}, not the name`);
      await shot(driver, '04-focus-on-name');
      await (await find(driver, '.form-foot')).findElement(By.xpath('.//button[normalize-space()="Cancel"]')).click();
      await find(driver, '#launcher-new');
    },
    async openConnection() {
      await savePostgresConnection(driver, pg, kConnection);
      await openSavedConnection(driver, kConnection);
      await find(driver, '.table-row[data-table="e2e_road.pets"]');
    },
    async paletteOffersOnlyBuiltViews() {
      await ctrl(driver, 'k');
      await find(driver, '#palette-input');
      const actions = () => driver.executeScript(
        "return [...document.querySelectorAll('.palette-item[data-group=\"Actions\"] .palette-label')]" +
        '.map((label) => label.textContent.trim())');
      for (const query of ['assistant', 'table map', 'backup', 'audit', 'activity', 'import']) {
        await typeInto(driver, '#palette-input', query);
        const later = (await actions()).filter((label) => kLaterViews.test(label) && !kBuiltView.test(label));
        check(later.length === 0, `the palette offers views that do not exist: ${later.join(' | ')}`);
      }
      for (const [query, label] of [['databases', 'Databases'], ['new', 'New query tab'],
                                    ['activity', 'Activity — sessions, locks, who is blocking whom']]) {
        await typeInto(driver, '#palette-input', query);
        const shown = await actions();
        check(shown.includes(label), `palette actions for ${query}: ${shown.join(' | ')}`);
      }
      await shot(driver, '07-palette-actions');
      await (await find(driver, '#palette-input')).sendKeys(Key.ESCAPE);
    },
    async helpOffersOnlyBuiltViews() {
      await driver.actions().sendKeys(Key.F1).perform();
      const title = await waitForText(driver, '#shortcuts-title', /Keyboard shortcuts/, 'F1 help');
      check(title === 'Keyboard shortcuts', `help title ${title}`);
      const rows = await driver.executeScript(
        "return [...document.querySelectorAll('.help-row .help-label')].map((label) => label.textContent.trim())");
      // The help may point into the palette only at views it offers.
      const later = rows.filter(
        (label) =>
          (kLaterViews.test(label) ||
            /palette → (?!Table maps$|Find join path$|Schema diff$|Import data$|Copy the selected table$|Compare data$|Roles and grants$|Export database$|Back up$|Activity$|Top queries$|Server$)/.test(label)) &&
          !kBuiltView.test(label));
      check(later.length === 0, `the help offers views that do not exist: ${later.join(' | ')}`);
      const sections = await driver.executeScript(
        "return [...document.querySelectorAll('.help-body h3')].map((heading) => heading.textContent.trim())");
      check(!sections.includes('Assistant'), `help sections: ${sections.join(', ')}`);
      // A key whose view is still to come is not listed; the save key names both things it does.
      const keys = await driver.executeScript(
        "return [...document.querySelectorAll('.help-row .help-keys')]" +
        ".map((keys) => [...keys.querySelectorAll('kbd')].map((cap) => cap.textContent.trim()).join('+'))");
      const unbuilt = keys.filter((combo) => ['Ctrl+J', 'Ctrl+Shift+J'].includes(combo));
      check(keys.includes('Ctrl+Shift+E'), 'the help does not list the Redis console key');
      check(unbuilt.length === 0, `the help lists keys of views still to come: ${unbuilt.join(', ')}`);
      const save = 'Commit changes (Data) / Save the query to its file (editor)';
      check(rows.includes(save), `the save key reads: ${rows.find((row) => /^Commit/.test(row))}`);
      await shot(driver, '07-help');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await driver.findElements(By.css('#shortcuts-title'))).length === 0, kStepMs,
                        'the help did not close');
    },
    async shiftClickCopiesRows() {
      await click(driver, '.strip-new');
      const content = await editor();
      await content.click();
      await content.sendKeys('SELECT id, name FROM e2e_road.owners ORDER BY id');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
      await waitForText(driver, '[data-testid="run-rows"] .grid-count', /^5 rows/, 'row count');
      await driver.executeScript(`
        const write = navigator.clipboard.writeText.bind(navigator.clipboard);
        navigator.clipboard.writeText = (text) => { window.__e2eClipboard = text; return write(text); };`);
      const cell = (row) => find(driver, `.query-results .grid-row[data-row="${row}"] td[data-column="name"]`);
      await (await cell(1)).click();
      await driver.actions().keyDown(Key.SHIFT).click(await cell(3)).keyUp(Key.SHIFT).perform();
      const painted = await driver.executeScript('return window.getSelection().toString()');
      check(painted === '', `selecting rows painted a text selection: ${JSON.stringify(painted)}`);
      await ctrl(driver, 'c');
      await driver.wait(async () => typeof (await driver.executeScript('return window.__e2eClipboard')) === 'string',
                        kStepMs, 'Ctrl+C wrote nothing');
      const copied = await driver.executeScript('return window.__e2eClipboard');
      check(copied === 'id\tname\n2\towner 2\n3\towner 3\n4\towner 4', `Ctrl+C copied ${JSON.stringify(copied)}`);
      await shot(driver, '02-rows-selected');
    },
    async resultKeysWork() {
      const expanded = async () => (await find(driver, '[data-testid="results-toggle"]')).getAttribute('aria-expanded');
      await (await find(driver, '.query-editor .cm-content')).click();
      await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('r').keyUp(Key.SHIFT).keyUp(Key.CONTROL)
        .perform();
      await driver.wait(async () => (await expanded()) === 'false', kStepMs, 'Ctrl+Shift+R did not hide the results');
      await shot(driver, '02b-results-hidden-by-key');
      await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('r').keyUp(Key.SHIFT).keyUp(Key.CONTROL)
        .perform();
      await driver.wait(async () => (await expanded()) === 'true', kStepMs, 'Ctrl+Shift+R did not show the results');
      await find(driver, '[data-testid="run-rows"] .grid-count');
    },
    async syntaxColoursFollowTheTheme() {
      // The statement of the previous step is in the editor; each theme colours it with its own tokens.
      for (const [theme, name] of [['dark', 'Pelmar Dark'], ['solarized-light', 'Solarized Light'], ['nord', 'Nord']]) {
        await ctrl(driver, 'k');
        await typeInto(driver, '#palette-input', name);
        await driver.wait(async () => (await driver.executeScript(
          "return document.querySelector('.palette-item.on .palette-label')?.textContent.trim()")) === name, kStepMs,
                          `the ${name} theme is not the first palette item`);
        await (await find(driver, '#palette-input')).sendKeys(Key.ENTER);
        const colours = await driver.executeScript(`
          const colour = (value) => {
            const probe = document.createElement('span');
            probe.style.color = value;
            document.body.append(probe);
            const shown = getComputedStyle(probe).color;
            probe.remove();
            return shown;
          };
          const spans = [...document.querySelectorAll('.query-editor .cm-content span')];
          const of = (text) => getComputedStyle(spans.find((span) => span.textContent === text)).color;
          return { theme: document.documentElement.dataset.theme, keyword: of('SELECT'), ident: of('owners'),
                   kw: colour('var(--kw)'), identToken: colour('var(--ident)') };`);
        check(colours.theme === theme, `the theme is ${colours.theme}, not ${theme}`);
        check(colours.keyword === colours.kw && colours.ident === colours.identToken,
              `${theme}: the editor ignores the theme's tokens: ${JSON.stringify(colours)}`);
        await shot(driver, `01-syntax-${theme}`);
      }
      await ctrl(driver, 'k');
      await typeInto(driver, '#palette-input', 'Pelmar Dark');
      await (await find(driver, '#palette-input')).sendKeys(Key.ENTER);
    },
    async filterReadableAndCounted() {
      await driver.manage().window().setRect({ width: 980, height: 620 });
      await click(driver, '.table-row[data-table="e2e_road.pets"]');
      await waitForText(driver, '.data-grid .range', /^rows 1-40 of ~/, 'the unfiltered page');
      await click(driver, '.data-grid .grid-filters-toggle');
      const chip = await find(driver, '.data-grid .filter-chip[data-column="name"]');
      const select = await chip.findElement(By.css('select'));
      await driver.executeScript(
        'arguments[0].value = "notContains"; arguments[0].dispatchEvent(new Event("change", { bubbles: true }));',
        select);
      const input = await chip.findElement(By.css('input'));
      await input.sendKeys('cat', Key.ENTER);
      const range = await waitForText(driver, '.data-grid .range', /^rows 1-20$/, 'the filtered page');
      check(!range.includes('~'), `a filtered page shows the table's estimate: ${range}`);
      await shot(driver, '05-filter-minimum-size');
      // Every operator's label fits its closed picker (tried on another column, set back afterwards).
      const other = await find(driver, '.data-grid .filter-chip[data-column="legs"] select');
      const clipped = await driver.executeAsyncScript(`
        const [select, done] = arguments;
        const context = document.createElement('canvas').getContext('2d');
        context.font = getComputedStyle(select).font;
        const clipped = [];
        const pick = (value) => {
          select.value = value;
          select.dispatchEvent(new Event('change', { bubbles: true }));
          return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        };
        (async () => {
          for (const option of [...select.options]) {
            await pick(option.value);
            if (context.measureText(option.text).width > select.clientWidth - 16) clipped.push(option.text);
          }
          await pick('contains');
          done(clipped);
        })();`, other);
      check(clipped.length === 0, `operators cut off in their picker: ${clipped.join(', ')}`);
      await waitForText(driver, '.data-grid .range', /^rows 1-20$/, 'the filtered page again');
    },
    async serverWithoutDatabaseShowsItsDatabases() {
      mariadb(kMariaFixture);
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await click(driver, '.rail-add');
      await click(driver, '#launcher-new');
      await typeInto(driver, '#form-name', 'Road Maria');
      await typeInto(driver, '#form-host', my.host);
      await typeInto(driver, '#form-port', String(my.port));
      await typeInto(driver, '#form-user', my.user);
      await typeInto(driver, '#form-password', my.password);
      await click(driver, '#form-save');
      await find(driver, '.conn-row[data-connection="Road Maria"]');
      await openSavedConnection(driver, 'Road Maria');
      const database = await find(driver, '[data-testid="sidebar-databases"] [data-database="e2e_road_shop"]');
      await shot(driver, '06-databases-in-sidebar');
      await database.click();
      await find(driver, '.table-row[data-table=".pets"]');
      const selected = await driver.executeScript(
        "return document.querySelector('.database-row.selected')?.dataset.database");
      check(selected === 'e2e_road_shop', `the sidebar marks ${selected} as open`);
      await shot(driver, '06-database-tables');
    },
    async mariadbDdlHasEveryConstraint() {
      await click(driver, '.table-row[data-table=".pets"]');
      await driver.wait(async () => {
        // Tabs of the other connection stay in the page, hidden.
        for (const button of await driver.findElements(By.css('.data-grid .segmented button'))) {
          if ((await button.isDisplayed()) && (await button.getText()).trim() === 'Structure') {
            await button.click();
            return true;
          }
        }
        return false;
      }, kStepMs, 'the grid offered no Structure switch');
      await driver.wait(async () => {
        for (const toggle of await driver.findElements(By.css('.structure-view .st-toggle-info'))) {
          if (await toggle.isDisplayed()) {
            await toggle.click();
            return true;
          }
        }
        return false;
      }, kStepMs, 'no Info toggle');
      const ddl = await driver.wait(async () => driver.executeScript(`
        const view = [...document.querySelectorAll('.structure-view')].find((node) => node.offsetParent !== null);
        const text = view?.querySelector('[data-card="info"] .st-ddl')?.textContent ?? '';
        return text.includes('FOREIGN KEY') ? text : null;`), kStepMs, 'the DDL never showed its foreign key');
      // The engine's own definition, constraint by constraint.
      const created = mariadb('SHOW CREATE TABLE e2e_road_shop.pets').split('\t')[1].replaceAll('\\n', '\n');
      const constraints = created.split('\n').map((line) => line.trim().replace(/,$/, ''))
        .filter((line) => /^(CONSTRAINT|PRIMARY KEY)/.test(line));
      check(constraints.length === 3, `SHOW CREATE TABLE: ${created}`);
      const unqualified = (text) => bare(text).replaceAll('e2e_road_shop.', '');
      for (const constraint of constraints) {
        check(unqualified(ddl).includes(unqualified(constraint)), `the DDL lacks ${constraint}:\n${ddl}`);
      }
      await shot(driver, '03-mariadb-ddl');
      // The table opened from the sidebar's database is editable: its key is found there too.
      await driver.wait(async () => {
        for (const button of await driver.findElements(By.css('.structure-view .segmented button'))) {
          if ((await button.isDisplayed()) && (await button.getText()).trim() === 'Data') {
            await button.click();
            return true;
          }
        }
        return false;
      }, kStepMs, 'no Data switch');
      await driver.wait(async () => (await driver.executeScript(`
        const grid = [...document.querySelectorAll('.data-grid')].find((node) => node.offsetParent !== null);
        return grid ? grid.querySelector('.grid-empty, .range') !== null : false;`)), kStepMs, 'the grid did not load');
      await sleep(1000);
      const reason = await driver.executeScript(`
        const grid = [...document.querySelectorAll('.data-grid')].find((node) => node.offsetParent !== null);
        return grid.textContent.includes('no primary key');`);
      check(!reason, 'the table opened from the sidebar reads as having no primary key');
    },
  };
  await runSteps(driver, steps);
}
await runWindowTest(scenario);
