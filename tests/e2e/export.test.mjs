// End-to-end check of a result's copies, exports, grouping and chart in the real window: a PostgreSQL result
// copied as TSV, saved as CSV through the GTK save dialog (and the dialog cancelled once), grouped by a column,
// drawn as a chart under the page's content policy and saved as PNG; a table exported from its grid to gzip CSV
// as a job followed in the jobs tray; the notes of an export whose file holds a value otherwise (NaN in Excel);
// a long one followed while it runs (phase, bar, rate) and cancelled there.
//
//   node tests/e2e/export.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/export
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, Key } from 'selenium-webdriver';

import {
  answerSaveDialog,
  cancelDialog,
  check,
  checkTrayCoversNothing,
  switchThemeTo,
  textContrast,
  click,
  find,
  kStepMs,
  openSavedConnection,
  rootKind,
  runSteps,
  runWindowTest,
  sameJson,
  savePostgresConnection,
  shot,
  sleep,
  testPostgres,
  textOf,
  waitForText,
  scenarioDatabase,
  menuItemsOf,
} from './harness.mjs';

const kConnection = 'Export PG';
// DuckDB's reading of a file, as the other checks of written files use it.
const kReadRows = fileURLToPath(new URL('../readback/read_rows.mjs', import.meta.url));

// Twelve rows: three regions, exact decimals beyond a double's digits, and texts that CSV must quote or guard.
const kQuery =
  "SELECT (ARRAY['north','south','east'])[1 + g % 3] AS region, (g * 1.25)::numeric(12,2) AS amount, " +
  "CASE WHEN g = 1 THEN '=SUM(A1)' ELSE 'say \"hi\", ' || g END AS note, " +
  '12345678901234567890.5 + g AS big FROM generate_series(1, 12) g ORDER BY g';

async function waitForFile(path) {
  const deadline = Date.now() + kStepMs;
  while (Date.now() < deadline && !existsSync(path)) await sleep(200);
  check(existsSync(path), `${path} was not written`);
}

// A table of its own for the grid's export, made before the connection opens so the sidebar lists it.
const kTableRows = 2000;
// Enough rows that an Excel export is still running when the tray is read and cancelled.
const kLongRows = 3000000;
function makeExportTable() {
  execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', process.env.PELMAR_PG_HOST,
                        '-p', process.env.PELMAR_PG_PORT, '-U', process.env.PELMAR_PG_USER, '-d', scenarioDatabase(), '-c',
                        `DROP TABLE IF EXISTS export_things; CREATE TABLE export_things AS
                         SELECT g AS id, 'thing ' || g AS name FROM generate_series(1, ${kTableRows}) g;
                         ALTER TABLE export_things ADD PRIMARY KEY (id);
                         DROP TABLE IF EXISTS export_notes; CREATE TABLE export_notes (id int PRIMARY KEY, ratio float8);
                         INSERT INTO export_notes VALUES (1, 'NaN'), (2, 0.30000000000000004);
                         DROP TABLE IF EXISTS export_many; CREATE TABLE export_many AS
                         SELECT g AS id, 'a longer row of text ' || g AS name FROM generate_series(1, ${kLongRows}) g;`],
               { env: { ...process.env, PGPASSWORD: process.env.PELMAR_PG_PASSWORD } });
}

async function scenario({ driver, work }) {
  makeExportTable();
  const pg = testPostgres();
  const editor = () => find(driver, '.query-editor .cm-content');
  const openMenu = async () => {
    await click(driver, '[data-testid="result-actions"]');
    await find(driver, '[data-testid="result-actions-menu"]');
  };
  const toasts = () => driver.executeScript(
    "return [...document.querySelectorAll('.toast')].map((toast) => toast.textContent.trim())");
  const activeTab = () => driver.executeScript(
    "return document.querySelector('.editor-tab.active .tab-title')?.textContent.trim() ?? null");
  // The sidebar opens the table's tab; the strip's own tab brings it to the front.
  const openTableTab = async (table) => {
    await click(driver, `.table-row[data-table$="${table}"]`);
    await driver.wait(async () => {
      if ((await activeTab()) === table) return true;
      const tabs = await driver.findElements(By.css(`.editor-tab[data-key$=".${table}"]`));
      if (tabs.length > 0) await tabs[0].click().catch(() => {});
      await sleep(200);
      return false;
    }, kStepMs)
      .catch(async () => { throw new Error(`the ${table} tab is not the active one: ${await activeTab()}`); });
  };
  // The other tables' grids stay in the page, hidden: the shown grid's menu.
  const shownResultActions = async () => {
    let shown = null;
    for (const menu of await driver.findElements(By.css('[data-testid="result-actions"]')))
      if (await menu.isDisplayed()) shown = menu;
    check(shown !== null, 'no export menu is shown');
    return shown;
  };

  const steps = {
    async openConnection() {
      await rootKind(driver, 'main');
      await savePostgresConnection(driver, pg, kConnection);
      await openSavedConnection(driver, kConnection);
      await click(driver, '.strip-new');
      await editor();
    },
    async runTheQuery() {
      const content = await editor();
      await content.click();
      await content.sendKeys(kQuery);
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
      await waitForText(driver, '[data-testid="run-rows"] .grid-count', /^12 rows/, 'row count');
    },
    async copyAsTsv() {
      await driver.executeScript(`
        const write = navigator.clipboard.writeText.bind(navigator.clipboard);
        navigator.clipboard.writeText = (text) => { window.__e2eClipboard = text; return write(text); };`);
      await openMenu();
      await shot(driver, '01-export-menu');
      await click(driver, '[data-testid="copy-tsv"]');
      await waitForText(driver, '[data-testid="result-copied"]', /^Copied all rows \(TSV\)$/, 'copy notice');
      // WebKit refuses an automated page's clipboard reads, so the text the page hands to the clipboard is
      // what is checked (recorded by the wrapper put on writeText before the click).
      const clipboard = await driver.executeScript('return window.__e2eClipboard');
      check(typeof clipboard === 'string', 'nothing was written to the clipboard');
      const lines = clipboard.split('\n');
      check(lines[0] === 'region\tamount\tnote\tbig', `TSV header: ${lines[0]}`);
      check(lines[1] === 'south\t1.25\t=SUM(A1)\t12345678901234567891.5', `TSV first row: ${lines[1]}`);
      check(lines.length === 13, `TSV lines: ${lines.length}`);
    },
    async cancelledSaveWritesNothing() {
      await openMenu();
      await click(driver, '[data-testid="export-csv"]');
      await cancelDialog('Save File');
      await sleep(500);
      const status = await driver.findElements(By.css('[data-testid="result-export-status"]'));
      check(status.length === 0, 'a cancelled save showed an export status');
      check((await toasts()).length === 0, `a cancelled save showed a toast: ${await toasts()}`);
    },
    async saveCsv() {
      const path = join(work, 'regions.csv');
      await openMenu();
      await click(driver, '[data-testid="export-csv"]');
      await answerSaveDialog('Save File', path);
      await waitForText(driver, '[data-testid="result-export-status"]', /^Exported 12 rows$/, 'export status');
      await waitForFile(path);
      const lines = readFileSync(path, 'utf8').split('\n');
      check(lines[0] === 'region,amount,note,big', `CSV header: ${lines[0]}`);
      check(lines[1] === 'south,1.25,=SUM(A1),12345678901234567891.5', `CSV first row: ${lines[1]}`);
      check(lines[2] === 'east,2.50,"say ""hi"", 2",12345678901234567892.5', `CSV second row: ${lines[2]}`);
      check(lines.length === 13, `CSV lines: ${lines.length}`);
    },
    // The column menu and the result menu are drawn from the shared menu item: each item is a named menu item of a
    // menu whose text reads at 4.5 : 1 on it in both themes; the decimals choice says which one is chosen.
    async columnAndResultMenusInBothThemes() {
      const checkMenu = async (theme, what, css, least) => {
        const { role, items } = await menuItemsOf(driver, css, '.menu-item');
        check(role === 'menu', `${theme}: the ${what} is no menu (${role})`);
        check(items.length >= least, `${theme}: the ${what} holds ${items.length} items`);
        for (const item of items) {
          check(item.role === 'menuitem', `${theme}: "${item.text}" of the ${what} is no menu item`);
          check(item.ratio >= 4.5, `${theme}: "${item.text}" reads at ${item.ratio.toFixed(2)} : 1 on the ${what}`);
        }
      };
      for (const theme of ['dark', 'light']) {
        if ((await driver.executeScript('return document.documentElement.dataset.theme')) !== theme) {
          await switchThemeTo(driver, theme);
        }
        await click(driver, '[aria-label="Column amount menu"]');
        await find(driver, '.column-menu');
        await checkMenu(theme, 'column menu', '.column-menu', 2);
        const decimals = await driver.executeScript(`return [...document.querySelectorAll('.menu-decimals .btn')]
          .map((button) => button.textContent.trim() + (button.getAttribute('aria-pressed') === 'true' ? '*' : ''))`);
        sameJson(decimals, ['auto*', '0', '1', '2', '3', '4', '5', '6'], `${theme}: the decimals choice`);
        await shot(driver, `01b-column-menu-${theme}`);
        await click(driver, '.menu-backdrop');
        await driver.wait(async () => (await driver.findElements(By.css('.column-menu'))).length === 0, kStepMs,
                          'the column menu did not close');
        await openMenu();
        await checkMenu(theme, 'result menu', '[data-testid="result-actions-menu"]', 6);
        await shot(driver, `01c-export-menu-${theme}`);
        await driver.actions().sendKeys(Key.ESCAPE).perform();
        await driver.wait(async () =>
          (await driver.findElements(By.css('[data-testid="result-actions-menu"]'))).length === 0, kStepMs,
                          'Escape did not close the result menu');
      }
      await switchThemeTo(driver, 'dark');
    },
    async groupByRegion() {
      await click(driver, '[aria-label="Column region menu"]');
      await click(driver, '.column-menu button:last-of-type');
      await waitForText(driver, '[data-testid="pivot-view"]', /Grouped by region · 3 groups over 12 rows/, 'pivot');
      const cells = await driver.executeScript(
        "return [...document.querySelectorAll('.pivot-table tbody tr')].map((row) => row.textContent.trim())");
      check(cells.length === 3, `pivot rows: ${cells.length}`);
      await shot(driver, '02-pivot');
      await click(driver, '[data-testid="pivot-view"] .btn-ghost');
    },
    async drawTheChart() {
      await click(driver, '[data-testid="result-view-chart"]');
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="chart-host"] svg'))).length > 0,
                        kStepMs, 'the chart did not draw');
      const marks = await driver.findElements(By.css('[data-testid="chart-host"] svg .mark-rect path, ' +
                                                     '[data-testid="chart-host"] svg .mark-rect'));
      check(marks.length > 0, 'the chart has no bars');
      await shot(driver, '03-chart');
    },
    async chartEditorRefusesBadJson() {
      await click(driver, '[data-testid="chart-edit-spec"]');
      const content = await find(driver, '[data-testid="chart-spec-pane"] .cm-content');
      await content.click();
      await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
      await content.sendKeys('{"mark": ');
      await click(driver, '[data-testid="chart-spec-apply"]');
      await waitForText(driver, '[data-testid="chart-spec-error"]', /^Not valid JSON: /, 'chart editor error');
      await shot(driver, '04-chart-editor');
      await click(driver, '[data-testid="chart-edit-spec"]');
    },
    async saveChartPng() {
      const path = join(work, 'chart.png');
      await click(driver, '[data-testid="chart-png"]');
      await answerSaveDialog('Save as PNG', path);
      await driver.wait(async () => (await toasts()).some((text) => text.includes('Chart saved')), kStepMs,
                        'no "Chart saved" toast');
      await waitForFile(path);
      const bytes = readFileSync(path);
      check(bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])),
            'the chart file is not a PNG');
      check(bytes.length > 1000, `the PNG is only ${bytes.length} bytes`);
      // The image carries the theme's background, so its pale labels stay readable on a light page: shown on a
      // white page for the screenshot, its corner pixel read back.
      const probe = await driver.executeAsyncScript(`
        const [data, done] = arguments;
        const image = new Image();
        image.onerror = () => done({ error: 'the saved file is not an image' });
        image.onload = () => {
          const canvas = document.createElement('canvas');
          canvas.width = image.width;
          canvas.height = image.height;
          const context = canvas.getContext('2d');
          context.drawImage(image, 0, 0);
          const corner = [...context.getImageData(1, 1, 1, 1).data];
          context.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--bg1').trim();
          context.fillRect(0, 0, 1, 1);
          const background = [...context.getImageData(0, 0, 1, 1).data];
          const page = document.createElement('div');
          page.id = 'e2e-saved-chart';
          page.style.cssText = 'position:fixed;inset:0;z-index:999;display:grid;place-items:center;background:#fff';
          image.style.maxWidth = '90%';
          page.append(image);
          document.body.append(page);
          done({ corner, background });
        };
        image.src = 'data:image/png;base64,' + data;`, bytes.toString('base64'));
      check(!probe.error, probe.error);
      sameJson(probe.corner, probe.background, 'the saved chart\'s background');
      await shot(driver, '05-saved-chart-on-white');
      await driver.executeScript("document.getElementById('e2e-saved-chart').remove()");
    },
    async chartShortcutFlipsTheView() {
      const chartShown = async () => (await driver.findElements(By.css('[data-testid="chart-host"]'))).length > 0;
      const pressChartKey = () =>
        driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('c').keyUp(Key.SHIFT).keyUp(Key.CONTROL)
          .perform();
      await pressChartKey();
      await driver.wait(async () => !(await chartShown()), kStepMs, 'Ctrl+Shift+C left the chart shown');
      await pressChartKey();
      await driver.wait(chartShown, kStepMs, 'Ctrl+Shift+C did not bring the chart back');
    },
    async noUnsafeEvalInThePolicy() {
      // The chart drew under the page's policy; a page that may evaluate code would not prove the interpreter ran.
      const evaluated = await driver.executeScript(
        "try { return (0, Function)('return 1')(); } catch (error) { return String(error); }");
      check(evaluated !== 1, 'the page may evaluate code');
      const status = await driver.executeScript(
        'return document.querySelector(\'[data-testid="run-status"]\')?.dataset.status ?? "none"');
      check(status === 'done', `run status: ${status}`);
    },
    async exportTableToGzipFollowedInTheTray() {
      const path = join(work, 'things.csv.gz');
      await click(driver, '.table-row[data-table$="export_things"]');
      await driver.wait(async () => (await driver.findElements(By.css('.data-grid tr.grid-row'))).length > 0,
                        kStepMs, 'the table grid did not load');
      const menus = await driver.findElements(By.css('[data-testid="result-actions"]'));
      await menus[menus.length - 1].click();
      await find(driver, '[data-testid="result-actions-menu"]');
      await click(driver, '[data-testid="export-options"]');
      await click(driver, '.export-options input[type="checkbox"]');
      await shot(driver, '05-table-export-options');
      await click(driver, '[data-testid="export-csv"]');
      await answerSaveDialog('Save File', path);
      const card = '[data-testid="jobs-tray"] .job-card[data-kind="export"]';
      const readCard = () => driver.executeScript(`
        const card = document.querySelector('${card}');
        return card && { status: card.dataset.status, label: card.querySelector('.job-label').textContent.trim(),
                         line: card.querySelector('[data-testid="job-status"]').textContent.trim() };`);
      let seen = null;
      await driver.wait(async () => (seen = await readCard())?.status === 'done', kStepMs)
        .catch(() => { throw new Error(`the export job did not finish in the tray: ${JSON.stringify(seen)}`); });
      // The count is grouped by the window's locale.
      check(seen.label === 'Export → things.csv.gz', `tray card label: ${seen.label}`);
      check(/^2[,. \u00a0\u202f]?000 rows$/.test(seen.line), `tray status line: ${seen.line}`);
      await checkTrayCoversNothing(driver, 'a finished export');
      await shot(driver, '06-jobs-tray-done');
      await driver.manage().window().setRect({ width: 980, height: 620 });
      await checkTrayCoversNothing(driver, 'a finished export at the smallest size');
      await shot(driver, '06b-jobs-tray-done-small');
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await switchThemeTo(driver, 'light');
      await checkTrayCoversNothing(driver, 'a finished export in the light theme');
      await shot(driver, '06c-jobs-tray-done-light');
      await switchThemeTo(driver, 'dark');
      await waitForFile(path);
      const lines = gunzipSync(readFileSync(path)).toString('utf8').split('\n');
      check(lines[0] === 'id,name', `gzip CSV header: ${lines[0]}`);
      check(lines[1] === '1,thing 1', `gzip CSV first row: ${lines[1]}`);
      check(lines.length === kTableRows + 2 && lines[kTableRows + 1] === '', `gzip CSV lines: ${lines.length}`);
      await click(driver, `${card} [data-testid="job-dismiss"]`);
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="jobs-tray"]'))).length === 0,
                        kStepMs, 'the dismissed card stayed');
    },
    async exportTableToParquetReadByDuckDb() {
      const path = join(work, 'things.parquet');
      const menus = await driver.findElements(By.css('[data-testid="result-actions"]'));
      await menus[menus.length - 1].click();
      await find(driver, '[data-testid="result-actions-menu"]');
      await click(driver, '[data-testid="export-parquet"]');
      await answerSaveDialog('Save File', path);
      const card = '[data-testid="jobs-tray"] .job-card[data-kind="export"][data-status="done"]';
      await find(driver, card);
      await shot(driver, '07-parquet-export-done');
      await waitForFile(path);
      const duck = JSON.parse(execFileSync('node', [kReadRows, path, 'parquet'], { encoding: 'utf8' }));
      sameJson(duck.columns, ['id', 'name'], 'the Parquet columns');
      sameJson(duck.rows.length, kTableRows, 'the Parquet rows');
      sameJson(duck.rows[0], ['1', 'thing 1'], 'the first Parquet row');
      sameJson(duck.schema.slice(1).map((element) => element[1]), ['INT64', 'BYTE_ARRAY'], 'the Parquet types');
      await click(driver, `${card} [data-testid="job-dismiss"]`);
    },
    async anExportNamesWhatTheFileHoldsOtherwise() {
      const path = join(work, 'notes.xlsx');
      await openTableTab('export_notes');
      await driver.wait(() => driver.executeScript(
        "return [...document.querySelectorAll('.data-grid tr.grid-row')].some((row) => row.textContent.includes('NaN'))"),
      kStepMs, 'the export_notes grid did not load');
      await shownResultActions().then((menu) => menu.click());
      await find(driver, '[data-testid="result-actions-menu"]');
      await click(driver, '[data-testid="export-xlsx"]');
      await answerSaveDialog('Save File', path);
      const note = 'Note: column ratio: NaN and infinities have no number cell in Excel; they were written as text';
      await driver.wait(async () => (await toasts()).includes(note), kStepMs)
        .catch(async () => { throw new Error(`no note of the NaN written as text: ${JSON.stringify(await toasts())}`); });
      // The note reads at 4.5 : 1 on its toast in both themes.
      const noteToast = '.toast[data-kind="info"] .toast-message';
      const dark = await textContrast(driver, noteToast);
      check(dark >= 4.5, `dark: the note reads at ${dark.toFixed(2)} : 1 on its toast`);
      await shot(driver, '07b-export-notes');
      await switchThemeTo(driver, 'light');
      check((await toasts()).includes(note), 'the note went with the theme');
      const light = await textContrast(driver, noteToast);
      check(light >= 4.5, `light: the note reads at ${light.toFixed(2)} : 1 on its toast`);
      await shot(driver, '07b-export-notes-light');
      await switchThemeTo(driver, 'dark');
      await waitForFile(path);
      await click(driver, '[data-testid="jobs-tray"] .job-card[data-kind="export"][data-status="done"] [data-testid="job-dismiss"]');
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="jobs-tray"]'))).length === 0,
                        kStepMs, 'the dismissed card of the Excel export stayed');
    },
    async followARunningExportAndCancelIt() {
      const path = join(work, 'many.xlsx');
      await click(driver, '.table-row[data-table$="export_many"]');
      const activeTab = () => driver.executeScript(
        "return document.querySelector('.editor-tab.active .tab-title')?.textContent.trim() ?? null");
      // The sidebar opens the tab; the strip's own tab brings it to the front.
      await driver.wait(async () => {
        if ((await activeTab()) === 'export_many') return true;
        const tabs = await driver.findElements(By.css('.editor-tab[data-key$=".export_many"]'));
        if (tabs.length > 0) await tabs[0].click().catch(() => {});
        await sleep(200);
        return false;
      }, kStepMs)
        .catch(async () => { throw new Error(`the export_many tab is not the active one: ${await activeTab()}`); });
      await driver.wait(() => driver.executeScript(
        "return [...document.querySelectorAll('.data-grid tr.grid-row')].some((row) => " +
        "row.textContent.includes('a longer row of text'))"), kStepMs, 'the long table grid did not load');
      // The other tables' grids stay in the page, hidden: the shown grid's menu.
      let shown = null;
      for (const menu of await driver.findElements(By.css('[data-testid="result-actions"]')))
        if (await menu.isDisplayed()) shown = menu;
      check(shown !== null, 'no export menu is shown');
      await shown.click();
      await find(driver, '[data-testid="result-actions-menu"]');
      await click(driver, '[data-testid="export-xlsx"]');
      await answerSaveDialog('Save File', path);
      // The card of this export by its label: the Parquet card before it may still be leaving the tray.
      const readCard = () => driver.executeScript(`
        const card = [...document.querySelectorAll('[data-testid="jobs-tray"] .job-card[data-kind="export"]')]
          .find((each) => each.querySelector('.job-label').textContent.trim() === 'Export → many.xlsx');
        const fill = card && card.querySelector('[data-testid="job-bar"] .progress-fill');
        return card && { status: card.dataset.status, phase: card.querySelector('[data-testid="job-phase"]')?.textContent.trim(),
                         bar: fill ? fill.style.width : null,
                         line: card.querySelector('[data-testid="job-status"]').textContent.trim() };`);
      let seen = null;
      await driver.wait(async () => /rows\/s/.test((seen = await readCard())?.line ?? ''), kStepMs)
        .catch(() => { throw new Error(`no running card with a rate: ${JSON.stringify(seen)}`); });
      check(seen.status === 'running', `running card status: ${seen.status}`);
      check(seen.phase === 'exporting', `running card phase: ${seen.phase}`);
      check(/^\d+(\.\d+)?%$/.test(seen.bar ?? ''), `running card bar: ${seen.bar}`);
      check(/^[\d,. \u00a0\u202f]+ rows · [\d,. \u00a0\u202f]+ rows\/s$/.test(seen.line), `running card line: ${seen.line}`);
      await shot(driver, '08-export-running');
      const card = '[data-testid="jobs-tray"] .job-card[data-kind="export"][data-status="running"]';
      await click(driver, `${card} [data-testid="job-cancel"]`);
      await driver.wait(async () => (seen = await readCard())?.status === 'cancelled', kStepMs)
        .catch(() => { throw new Error(`the export was not cancelled in the tray: ${JSON.stringify(seen)}`); });
      check(seen.line === 'Cancelled. The partial file was removed.', `cancelled card line: ${seen.line}`);
      // The grid's own line leaves "Exporting…" once the command answers with the cancellation.
      const gridLine = () => driver.executeScript(`
        return [...document.querySelectorAll('[data-testid="result-export-status"]')]
          .map((line) => line.textContent.trim()).filter((text) => text !== '')`);
      let lines = [];
      await driver.wait(async () => (lines = await gridLine()).some((text) => text.startsWith('Export failed: Cancelled.')),
                        kStepMs).catch(() => { throw new Error(`the grid's export line: ${JSON.stringify(lines)}`); });
      await shot(driver, '09-export-cancelled');
      const left = readdirSync(work).filter((name) => name.includes('many'));
      check(left.length === 0, `the cancelled export left files: ${left.join(', ')}`);
      await click(driver, '[data-testid="jobs-tray"] .job-card[data-status="cancelled"] [data-testid="job-dismiss"]');
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="jobs-tray"]'))).length === 0,
                        kStepMs, 'the dismissed cancelled card stayed');
    },
  };
  await runSteps(driver, steps);
}

await runWindowTest(scenario);
