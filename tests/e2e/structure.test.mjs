// End-to-end check of a table tab's structure view in the real window, on a PostgreSQL table and on a SQLite
// file: each card's content read from the page, the DDL against the engine's own definition, and changes previewed as SQL and then run
// (add a column, comment it, drop it behind the typed confirmation, rename the table and see the sidebar follow).
//
//   node tests/e2e/structure.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/structure
import { join } from 'node:path';

import { By, Key } from 'selenium-webdriver';

import {
  check,
  sameJson,
  rootKind,
  shot,
  find,
  click,
  typeInto,
  postToHost,
  kStepMs,
  runSteps,
  runWindowTest,
  sleep,
  pgSql,
  sqliteSql,
  saveAndOpenConnection,
  checkLooksFinished,
  scenarioDatabase,
  namesSidebarRow,
  scrollSidebarTree,
} from './harness.mjs';

// Order lines: a composite key, a foreign key with an action, a check, a unique and an expression index,
// comments and a trigger.
const kFixture = {
  postgres: `DROP TABLE IF EXISTS st_lines, st_lines_renamed, st_orders CASCADE;
    DROP FUNCTION IF EXISTS st_touch();
    CREATE TABLE st_orders (id serial PRIMARY KEY, placed date);
    CREATE TABLE st_lines (
      order_id integer NOT NULL REFERENCES st_orders (id) ON DELETE CASCADE,
      line_no integer NOT NULL,
      qty integer NOT NULL DEFAULT 1 CONSTRAINT qty_positive CHECK (qty > 0),
      note text,
      PRIMARY KEY (order_id, line_no));
    CREATE UNIQUE INDEX st_lines_note_uq ON st_lines (note);
    CREATE INDEX st_lines_lower_note ON st_lines (lower(note));
    COMMENT ON TABLE st_lines IS 'One line of an order';
    COMMENT ON COLUMN st_lines.note IS 'free text';
    CREATE FUNCTION st_touch() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END';
    CREATE TRIGGER st_lines_touch BEFORE INSERT OR UPDATE ON st_lines FOR EACH ROW EXECUTE FUNCTION st_touch();`,
  sqlite: `CREATE TABLE st_orders (id INTEGER PRIMARY KEY, placed TEXT);
    CREATE TABLE st_lines (
      order_id INTEGER NOT NULL REFERENCES st_orders (id) ON DELETE CASCADE,
      line_no INTEGER NOT NULL,
      qty INTEGER NOT NULL DEFAULT 1 CONSTRAINT qty_positive CHECK (qty > 0),
      note TEXT,
      PRIMARY KEY (order_id, line_no));
    CREATE UNIQUE INDEX st_lines_note_uq ON st_lines (note);
    CREATE INDEX st_lines_lower_note ON st_lines (lower(note));
    CREATE TRIGGER st_lines_touch AFTER INSERT ON st_lines BEGIN SELECT 1; END;`,
};

// The fixture table's constraints as the engine defines them: PostgreSQL's own text of each; SQLite's key and
// foreign key from its pragmas and its check from the table's stored CREATE statement.
function engineConstraints(sql, pg) {
  if (pg) {
    return sql("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = 'st_lines'::regclass " +
               'ORDER BY conname').split('\n');
  }
  const key = sql("SELECT group_concat(name, ', ') FROM (SELECT name FROM pragma_table_info('st_lines') " +
                  'WHERE pk > 0 ORDER BY pk)');
  const [from, table, to, onDelete] = sql(
    "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('st_lines')").split('|');
  const created = sql("SELECT sql FROM sqlite_master WHERE name = 'st_lines'");
  const checkClause = /CHECK \([^)]*\)/.exec(created)?.[0] ?? 'no CHECK in the stored definition';
  return [`PRIMARY KEY (${key})`, `FOREIGN KEY (${from}) REFERENCES ${table} (${to}) ON DELETE ${onDelete}`, checkClause];
}

// The structure view of the tab on screen (those of hidden tabs stay in the page).
const kShownView =
  "const view = [...document.querySelectorAll('.structure-view')].find((node) => node.offsetParent !== null)";

// Every card of the view as the user reads it.
async function readView(driver) {
  return JSON.parse(await driver.executeScript(`
    ${kShownView};
    if (!view) return 'null';
    const text = (node) => (node ? node.textContent.replace(/\\s+/g, ' ').trim() : null);
    const card = (name) => view.querySelector('[data-card="' + name + '"]');
    const items = (name, selector) => card(name)
      ? [...card(name).querySelectorAll(selector)].map((item) => [...item.children].map(text)) : null;
    return JSON.stringify({
      loading: view.dataset.loading ?? text(view.querySelector('.st-loading')),
      name: text(view.querySelector('.st-table-name')),
      primary: text(view.querySelector('.st-primary')),
      comment: text(card('comment')?.querySelector('.st-comment')),
      // The name cell as "<name>" or "<name> PK".
      columns: card('columns') ? [...card('columns').querySelectorAll('tr.st-column')].map((row) => {
        const cells = [...row.children].map(text);
        const tag = row.children[0].querySelector('.st-pk');
        cells[0] = row.children[0].firstChild.textContent.trim() + (tag ? ' ' + text(tag) : '');
        return cells;
      }) : null,
      columnCount: text(card('columns')?.querySelector('.st-count')),
      indexes: items('indexes', 'li.st-index'),
      indexTitles: card('indexes') ? [...card('indexes').querySelectorAll('li.st-index')].map((item) => item.title) : null,
      indexEmpty: text(card('indexes')?.querySelector('p')),
      constraints: items('constraints', 'li.st-constraint'),
      constraintNotes: card('constraints') ? [...card('constraints').querySelectorAll('p')].map(text) : null,
      constraintButtons: card('constraints')
        ? [...card('constraints').querySelectorAll('button')].map(text) : null,
      triggers: items('triggers', 'li.st-trigger'),
      commentEdit: card('comment')?.querySelector('.st-edit-comment') !== null,
      info: text(card('info')?.querySelector('.st-info-line')),
      ddl: card('info')?.querySelector('.st-ddl')?.textContent ?? null,
      error: text(view.querySelector('.st-error')),
    });`));
}

async function waitForView(driver, predicate, what) {
  let last;
  await driver.wait(async () => {
    try {
      last = await readView(driver);
      return last !== null && last.loading === null && predicate(last);
    } catch {
      return false;
    }
  }, kStepMs, `${what}: the view never matched`).catch((error) => {
    throw new Error(`${error.message}; last view: ${JSON.stringify(last)}`);
  });
  return last;
}

// The view draws its cards anew after each reload: an action that meets a replaced node is repeated.
async function again(driver, what, action) {
  let lastError;
  const done = await driver.wait(async () => {
    try {
      await action();
      return true;
    } catch (error) {
      if (error?.name !== 'StaleElementReferenceError') throw error;
      lastError = error;
      return false;
    }
  }, kStepMs, `${what}: the page kept changing`).catch((error) => {
    throw new Error(`${error.message} (${lastError?.message})`);
  });
  return done;
}

async function clickText(driver, scope, label) {
  return again(driver, `${scope} ${label}`, () => clickTextOnce(driver, scope, label));
}

async function clickTextOnce(driver, scope, label) {
  const buttons = await driver.findElements(By.css(`${scope} button`));
  for (const button of buttons) {
    if ((await button.isDisplayed()) && (await button.getText()).trim() === label) {
      await button.click();
      return;
    }
  }
  throw new Error(`no button "${label}" in ${scope}`);
}

async function visible(driver, css) {
  for (const element of await driver.findElements(By.css(css))) if (await element.isDisplayed()) return element;
  throw new Error(`nothing visible at ${css}`);
}

// Previews through the form's button, checks the SQL, and runs it.
async function previewAndExecute(driver, open, pattern) {
  await open();
  const preview = await waitForPageText(driver, '.sql-preview', pattern, 'the SQL preview');
  check(pattern.test(preview), `preview: ${preview}`);
  await clickText(driver, '.modal-foot', 'Execute');
  return preview;
}

// Read by script: the driver refuses a lookup that meets a dialog being taken down.
async function waitForNoModal(driver) {
  await driver.wait(async () => (await driver.executeScript("return document.querySelectorAll('.modal-panel').length")) === 0,
                    kStepMs, 'a dialog stayed open');
}

// A sidebar row below the drawn ones is scrolled into view while it is waited for.
async function waitForPageText(driver, css, pattern, what) {
  let last = null;
  await driver.wait(async () => {
    last = await driver.executeScript('return document.querySelector(arguments[0])?.innerText ?? null', css);
    if (last === null && namesSidebarRow(css)) await scrollSidebarTree(driver);
    return last !== null && pattern.test(last);
  }, kStepMs, `${what}: ${css} never matched ${pattern}`).catch((error) => {
    throw new Error(`${error.message}; last: ${last}`);
  });
  return last.trim();
}

function columnNames(view) {
  return view.columns.map((row) => row[0]);
}

function steps(driver, { prefix, sql, saveConfig, engine }) {
  const pg = engine === 'postgres';
  const quote = (ident) => `"${ident}"`;
  const hasColumn = (column) => (pg
    ? `SELECT count(*) FROM information_schema.columns WHERE table_name = 'st_lines' AND column_name = '${column}'`
    : `SELECT count(*) FROM pragma_table_info('st_lines') WHERE name = '${column}'`);
  return {
    [`${prefix}-open`]: async () => {
      await saveAndOpenConnection(driver, saveConfig);
      await click(driver, '.table-row[data-table$=".st_lines"]');
      await driver.wait(async () => {
        try {
          await clickText(driver, '.data-grid .segmented', 'Structure');
          return true;
        } catch {
          return false;
        }
      }, kStepMs, 'the grid offered no Structure switch');
    },
    [`${prefix}-cards`]: async () => {
      const view = await waitForView(driver, (shown) => shown.name === 'st_lines', 'the structure');
      sameJson(view.primary, 'order_id, line_no', 'key columns');
      sameJson(columnNames(view), ['order_id PK', 'line_no PK', 'qty', 'note'], 'columns with their key tags');
      sameJson(view.columns.map((row) => row.slice(1, 7)), [
        [pg ? 'integer' : 'INTEGER', 'no', '', '', 'st_orders(id)', ''],
        [pg ? 'integer' : 'INTEGER', 'no', '', '', '', ''],
        [pg ? 'integer' : 'INTEGER', 'no', '', '1', '', ''],
        [pg ? 'text' : 'TEXT', 'yes', '', '', '', pg ? 'free text' : ''],
      ], 'column facts');
      sameJson(view.columnCount, '4', 'column count');
      sameJson(view.comment, pg ? 'One line of an order' : 'No comment.', 'table comment');
      sameJson(view.indexes.map((row) => [row[0], row[1], row.includes('unique')]), [
        ['st_lines_lower_note', '(lower(note))', false],
        ['st_lines_note_uq', '(note)', true],
      ], 'indexes: name, columns or expression, unique tag');
      const constraints = Object.fromEntries(view.constraints.map((row) => [row[1], row[0]]));
      check(Object.keys(constraints).some((text) => /^PRIMARY KEY \(order_id, line_no\)$/.test(text)),
            `no primary key constraint: ${JSON.stringify(view.constraints)}`);
      check(Object.entries(constraints).some(([text, named]) => named === 'qty_positive' && /^CHECK \(.*qty > 0.*\)$/.test(text)),
            `no check constraint: ${JSON.stringify(view.constraints)}`);
      const foreign = Object.keys(constraints).find((text) => text.startsWith('FOREIGN KEY'));
      check(/^FOREIGN KEY \(order_id\) → (public\.)?st_orders\(id\) ON DELETE CASCADE/.test(foreign ?? ''),
            `foreign key: ${foreign}`);
      sameJson(view.triggers.map((row) => row[0]), ['st_lines_touch'], 'trigger name');
      sameJson(view.triggers[0][1], pg ? 'BEFORE INSERT OR UPDATE' : 'AFTER INSERT', 'trigger timing and event');
      if (pg) {
        check(view.constraintButtons.includes('+ Constraint'), 'PostgreSQL offers + Constraint');
        check(view.commentEdit, 'PostgreSQL offers comment editing');
      } else {
        check(!view.constraintButtons.includes('+ Constraint'), 'SQLite offers + Constraint');
        check(!view.constraintButtons.includes('drop'), 'SQLite offers a constraint drop');
        check(!view.commentEdit, 'SQLite offers comment editing');
        check(view.constraintNotes.includes(
          "SQLite can't add or drop constraints in place: recreate the table to change them."),
          `SQLite's explanation: ${JSON.stringify(view.constraintNotes)}`);
        const alter = await driver.findElements(By.xpath(
          "//section[@data-card='columns']//button[normalize-space()='alter' or normalize-space()='comment']"));
        check(alter.length === 0, 'SQLite offers alter or comment on a column');
      }
      await shot(driver, `${prefix}-01-structure`);
      // Every column's actions stay inside the view, also at the window's least size.
      const actionsOutside = () => driver.executeScript(`${kShownView};
        const edge = view.getBoundingClientRect().right;
        return [...view.querySelectorAll('tr.st-column')]
          .filter((row) => row.querySelector('.st-actions').getBoundingClientRect().right > edge + 1)
          .map((row) => row.dataset.column);`);
      sameJson(await actionsOutside(), [], 'columns whose actions run off the view at 1280 px');
      await driver.manage().window().setRect({ width: 980, height: 620 });
      await sleep(300);
      sameJson(await actionsOutside(), [], 'columns whose actions run off the view at 980 px');
      await shot(driver, `${prefix}-01a-structure-small`);
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await driver.executeScript(`${kShownView}; view.querySelector('[data-card="triggers"]').scrollIntoView()`);
      await shot(driver, `${prefix}-01b-constraints-and-triggers`);
      await driver.executeScript(`${kShownView}; view.scrollTop = 0`);
    },
    [`${prefix}-search-and-info`]: async () => {
      await typeInto(driver, '.structure-view .st-search', 'NO');
      let view = await waitForView(driver, (shown) => shown.columns.length === 2, 'column search');
      sameJson(columnNames(view), ['line_no PK', 'note'], 'the search matches names without case');
      await (await visible(driver, '.structure-view .st-search')).clear();
      await (await visible(driver, '.structure-view .st-search')).sendKeys(' ', Key.BACK_SPACE);
      await click(driver, '.structure-view .st-toggle-info');
      view = await waitForView(driver, (shown) => shown.ddl !== null && shown.columns.length === 4, 'Info');
      check(/^table · Estimated rows: (\d+|—)/.test(view.info), `info line: ${view.info}`);
      // The DDL is the table's CREATE script: every constraint the engine holds for the table is in it, as the
      // engine itself defines it (compared without quotes, spaces, brackets and the default schema).
      const lines = view.ddl.split('\n');
      check(new RegExp(`^CREATE TABLE (${quote('public')}\\.)?${quote('st_lines')} \\($`).test(lines[0]),
            `DDL head: ${lines[0]}`);
      check(lines.some((line) => line.startsWith(`  ${quote('qty')} ${pg ? 'integer' : 'INTEGER'} NOT NULL DEFAULT 1`)),
            `qty line: ${view.ddl}`);
      const bare = (text) => text.toLowerCase().replace(/["`]/g, '').replaceAll('public.', '').replace(/[()\s]/g, '');
      const definitions = engineConstraints(sql, pg);
      check(definitions.length === 3, `the engine's constraints: ${JSON.stringify(definitions)}`);
      for (const definition of definitions) {
        check(bare(view.ddl).includes(bare(definition)), `the DDL lacks ${definition}:\n${view.ddl}`);
      }
      check(bare(view.ddl).includes(bare('CONSTRAINT qty_positive CHECK')), `the check's name: ${view.ddl}`);
      await shot(driver, `${prefix}-02-info`);
      await click(driver, '.structure-view .st-toggle-info');
    },
    ...(pg ? {
      [`${prefix}-stats`]: async () => {
        await again(driver, 'Stats', () => click(driver, '.structure-view .st-toggle-stats'));
        const health = await waitForPageText(driver, '[data-card="stats"] .stats-finding-count',
                                             /finding|nothing/, 'index health');
        const findings = await driver.executeScript(
          "return [...document.querySelectorAll('[data-card=\"stats\"] .stats-finding')].map((item) => item.innerText)");
        // A fresh table: the expression index was never read; the unique one and the key stay.
        check(health === '1 finding(s)' && /^unused\s+st_lines_lower_note hasn't been used/i.test(findings[0]),
              `index health: ${health} ${JSON.stringify(findings)}`);
        await shot(driver, `${prefix}-02b-stats`);
        await clickText(driver, '[data-card="stats"]', 'Script fix');
        const script = await waitForPageText(driver, '.cm-content', /Index health fixes/, 'the fix in a query tab');
        check(/DROP INDEX.*st_lines_lower_note/.test(script), `fix script: ${script}`);
        const titles = await driver.executeScript(
          "return [...document.querySelectorAll('.editor-tab .tab-title')].map((tab) => tab.textContent.trim())");
        check(titles.includes('Index fix'), `tab titles: ${JSON.stringify(titles)}`);
        await shot(driver, `${prefix}-02c-fix-script`);
        sameJson(sql("SELECT count(*) FROM pg_indexes WHERE indexname = 'st_lines_lower_note'"), '1', 'nothing ran');
        await again(driver, 'back to the table', () => click(driver, '.editor-tab[data-key$=".st_lines"]'));
        await waitForView(driver, (shown) => shown.name === 'st_lines', 'the structure again');
        await again(driver, 'hide Stats', () => click(driver, '.structure-view .st-toggle-stats'));
      },
    } : {}),
    [`${prefix}-add-column`]: async () => {
      await click(driver, '.structure-view .st-toggle-add-column');
      const form = '.structure-view .st-add-column';
      await typeInto(driver, `${form} input[placeholder="name"]`, 'shipped');
      await (await visible(driver, `${form} input[placeholder="type"]`)).clear();
      await typeInto(driver, `${form} input[placeholder="type"]`, pg ? 'boolean' : 'INTEGER');
      await typeInto(driver, `${form} input[placeholder="default (optional)"]`, pg ? 'false' : '0');
      // The box's text is part of its click target: two clicks on it leave the column nullable.
      const nullBox = await find(driver, `${form} label.check input[type="checkbox"]`);
      check(await nullBox.isSelected(), 'a new column is nullable unless unticked');
      await click(driver, `${form} label.check span`);
      check(!(await nullBox.isSelected()), 'a click on "null" unticks the box');
      await click(driver, `${form} label.check span`);
      check(await nullBox.isSelected(), 'a second click ticks it again');
      await checkLooksFinished(driver, 'the add-column form');
      await shot(driver, `${prefix}-03a-add-column-form`);
      await previewAndExecute(driver, () => clickText(driver, form, 'Preview DDL'), /ADD (COLUMN )?"?shipped"?/);
      await waitForNoModal(driver);
      const view = await waitForView(driver, (shown) => shown.columns.length === 5, 'the added column');
      sameJson(columnNames(view)[4], 'shipped', 'new column listed');
      sameJson(sql(hasColumn('shipped')), '1', 'the column is in the table');
      await shot(driver, `${prefix}-03-added-column`);
    },
    ...(pg ? {
      [`${prefix}-comment`]: async () => {
        await again(driver, 'edit the comment', () => click(driver, '.structure-view .st-edit-comment'));
        await again(driver, 'type the comment', async () => {
          const area = await visible(driver, '.structure-view .st-comment-input');
          await area.clear();
          await area.sendKeys('   ');
        });
        await previewAndExecute(driver, () => clickText(driver, '[data-card="comment"]', 'Preview DDL'),
                                /COMMENT ON TABLE .* IS NULL/);
        await waitForNoModal(driver);
        await waitForView(driver, (shown) => shown.comment === 'No comment.', 'the removed comment');
        sameJson(sql("SELECT coalesce(obj_description('st_lines'::regclass, 'pg_class'), '<none>')"), '<none>',
                 'a blank comment removes it');
      },
    } : {}),
    [`${prefix}-drop-column`]: async () => {
      await again(driver, 'drop shipped', async () => {
        const row = await visible(driver, '.structure-view tr.st-column[data-column="shipped"]');
        await (await row.findElement(By.xpath(".//button[normalize-space()='drop']"))).click();
      });
      await waitForPageText(driver, '.sql-preview', /DROP COLUMN "?shipped"?/, 'drop preview');
      await clickText(driver, '.modal-foot', 'Execute');
      await waitForPageText(driver, '#danger-title', /^Drop column shipped$/, 'typed confirmation');
      const confirm = await find(driver, '.modal-foot .btn-danger');
      check(!(await confirm.isEnabled()), 'the drop is enabled before the name is typed');
      await typeInto(driver, '#danger-field', 'shipped');
      await shot(driver, `${prefix}-04-drop-confirmation`);
      await confirm.click();
      await waitForNoModal(driver);
      await waitForView(driver, (shown) => !columnNames(shown).includes('shipped'), 'the dropped column');
      const left = sql(hasColumn('shipped'));
      sameJson(left, '0', 'the column is gone');
    },
    [`${prefix}-rename`]: async () => {
      await again(driver, 'rename', () => click(driver, '.structure-view .st-rename-table'));
      await again(driver, 'type the new name', async () => {
        const input = await visible(driver, '.structure-view .st-rename-input');
        await input.clear();
        await input.sendKeys('st_lines_renamed', Key.ENTER);
      });
      await waitForPageText(driver, '.sql-preview', /st_lines_renamed/, 'rename preview');
      await clickText(driver, '.modal-foot', 'Execute');
      await waitForNoModal(driver);
      const view = await waitForView(driver, (shown) => shown.name === 'st_lines_renamed', 'the renamed table');
      sameJson(view.primary, 'order_id, line_no', 'the renamed table keeps its structure');
      const titles = await driver.executeScript(
        "return [...document.querySelectorAll('.editor-tab .tab-title')].map((tab) => tab.textContent.trim())");
      check(titles.some((title) => title.includes('st_lines_renamed')), `tab titles: ${JSON.stringify(titles)}`);
      await shot(driver, `${prefix}-05-renamed`);
    },
    [`${prefix}-renamed-trigger`]: async () => {
      // The sidebar's trigger row names the table the rename left it on.
      await waitForPageText(driver, '.object-row[data-object="trigger:st_lines_touch"] .type', /st_lines_renamed/,
                            'the trigger of the renamed table');
      await shot(driver, `${prefix}-06-renamed-trigger`);
    },
  };
}

async function scenario({ driver, work }) {
  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               user: process.env.PELMAR_PG_USER, password: process.env.PELMAR_PG_PASSWORD };
  pgSql(kFixture.postgres);
  const sqliteFile = join(work, 'structure.sqlite');
  const sqlite = sqliteSql(sqliteFile);
  sqlite(kFixture.sqlite);

  const base = { color: 'gray', isProduction: false, ssh: null };
  await runSteps(driver, {
    async mainWindow() {
      await rootKind(driver, 'main');
    },
    ...steps(driver, {
      prefix: 'pg', sql: pgSql, engine: 'postgres',
      saveConfig: {
        config: { ...base, id: 'structure-pg', name: 'Structure PG', engine: 'postgres', host: pg.host, port: pg.port,
                  username: pg.user, database: scenarioDatabase() },
        password: pg.password, sshSecret: null,
      },
    }),
    ...steps(driver, {
      prefix: 'sqlite', sql: sqlite, engine: 'sqlite',
      saveConfig: {
        config: { ...base, id: 'structure-sqlite', name: 'Structure SQLite', engine: 'sqlite', database: sqliteFile },
        password: null, sshSecret: null,
      },
    }),
  });
}

await runWindowTest(scenario);
