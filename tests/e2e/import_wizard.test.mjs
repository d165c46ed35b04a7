// End-to-end check of the import wizard in the real window, on a production connection to the test PostgreSQL: a
// gzip CSV through every step into a new table (renamed and retyped columns), a CSV mapped onto an existing table
// by name with its type warnings and a bad row sent to the reject file, the note of a new table whose types were
// judged from a long file's first rows, the note of a file read as windows-1252 with UTF-8 offered instead, and a 1 M-row import cancelled from the
// progress step. Every import asks for the connection's typed name; psql reads the tables back.
//
//   node tests/e2e/import_wizard.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/import_wizard
import { appendFileSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

import { By, Key } from 'selenium-webdriver';

import {
  answerOpenDialog,
  check,
  click,
  find,
  kStepMs,
  pgSql,
  rootKind,
  runSteps,
  runWindowTest,
  sameJson,
  saveAndOpenConnection,
  shot,
  shotAtMinimumSize,
  sleep,
  switchThemeTo,
  textContrast,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

const kConnection = 'Wizard PG';
const kExisting = 'public.e2e_wiz_orders';

async function scenario({ driver, work, dataHome }) {
  const kMillion = join(work, 'million.csv');
  // Rows that fit the orders table, written in parts so that no one string holds them all.
  function writeBigCsv(rows) {
    writeFileSync(kMillion, 'id,customer_id,name,amount\n');
    for (let from = 1000; from < 1000 + rows; from += 500_000) {
      const lines = [];
      for (let id = from; id < Math.min(from + 500_000, 1000 + rows); ++id) {
        lines.push(`${id},${id % 97},n${id % 9},${id % 1000}.25`);
      }
      appendFileSync(kMillion, `${lines.join('\n')}\n`);
    }
  }
  pgSql(`DROP TABLE IF EXISTS sales_2024, e2e_wiz_orders, million;
         CREATE TABLE e2e_wiz_orders (id integer PRIMARY KEY, customer_id integer, name varchar(5) NOT NULL,
                                      amount numeric(8,2));`);

  const wizard = '[data-testid="import-wizard"]';
  const atStep = (step) => driver.wait(
    () => driver.executeScript(`return document.querySelector('${wizard}')?.dataset.step ?? null`)
      .then((shown) => shown === step), kStepMs, `the wizard did not reach the step ${step}`);
  const textIn = (css) => driver.executeScript('return document.querySelector(arguments[0])?.innerText ?? null', css);
  const replaceText = async (css, text) => {
    const field = await find(driver, css);
    await field.click();
    await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
    await field.sendKeys(text);
  };
  const chooseFile = async (file) => {
    await click(driver, '[data-action="import-choose-file"]');
    await answerOpenDialog('Open File', file);
    await atStep('options');
    // After the native dialog the window paints again only once it is clicked (here on the dialog's intro).
    await click(driver, `${wizard} .intro`);
  };
  // The table menu's Import submenu opens while the pointer is over it; it comes from elsewhere so that it enters.
  const openWizardOnTable = async () => {
    await driver.executeScript(`document.querySelector('.table-row[data-table="${kExisting}"]')
      .dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 120, clientY: 200 }))`);
    const sub = await find(driver, '.table-menu [data-action="import"]');
    await driver.actions().move({ x: 700, y: 300 }).perform();
    await driver.actions().move({ origin: sub }).perform();
    await click(driver, '.table-menu [data-import="wizard"]');
  };
  const startOnProduction = async () => {
    await click(driver, '[data-action="import-start"]');
    await find(driver, '#danger-field');
    check((await textIn('#danger-title')) === 'Import on PRODUCTION', 'the production question\'s title');
  };
  const confirmName = async () => {
    await replaceText('#danger-field', kConnection);
    await (await find(driver, '#danger-field')).sendKeys(Key.ENTER);
  };
  const trayCards = () => driver.executeScript(`
    return [...document.querySelectorAll('[data-testid="jobs-tray"] .job-card[data-kind="import"]')].map((card) => ({
      status: card.dataset.status, label: card.querySelector('.job-label').textContent.trim() }));`);

  const steps = {
    async openConnection() {
      await rootKind(driver, 'main');
      await saveAndOpenConnection(driver, {
        config: { color: 'red', isProduction: true, ssh: null, id: 'wiz-pg', name: kConnection, engine: 'postgres',
                  host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
                  username: process.env.PELMAR_PG_USER, database: scenarioDatabase() },
        password: process.env.PELMAR_PG_PASSWORD,
      });
      await find(driver, `.table-row[data-table="${kExisting}"]`);
    },
    async optionsChangedAndReadAgain() {
      const file = join(work, 'latin.csv');
      writeFileSync(file, Buffer.from('code;label;price\nA1;Caf\xe9;2,50\nB2;Cr\xe8me;3,10\n', 'latin1'));
      await click(driver, '[data-action="connection-menu"]');
      await click(driver, '[data-action="import-new-table"]');
      await find(driver, wizard);
      await chooseFile(file);
      const chosen = (option) => driver.executeScript(
        `return document.querySelector('select[data-option="${option}"]').value`);
      sameJson([await chosen('delimiter'), await chosen('encoding')], [';', 'windows-1252'], 'the detected options');
      const columnsLine = `${wizard} .modal-body`;
      await waitForText(driver, columnsLine, /3 columns · first rows below/, 'the detected preview');
      const pick = async (option, value) => {
        await (await find(driver, `select[data-option="${option}"] option[value="${value}"]`)).click();
        await click(driver, '[data-action="import-reread"]');
      };
      await pick('delimiter', ',');
      await waitForText(driver, columnsLine, /1 columns · first rows below/, 'the preview read with commas');
      await pick('delimiter', ';');
      await waitForText(driver, columnsLine, /3 columns · first rows below/, 'the preview read with semicolons');
      const rows = await textIn(`${wizard} .grid tbody`);
      check(/Café/.test(rows) && /Crème/.test(rows), `the windows-1252 rows read as: ${rows}`);
      await shot(driver, '00-options-read-again');
      // Escape closes the wizard; nothing was imported.
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await driver.findElements(By.css(wizard))).length === 0, kStepMs,
                        'Escape left the wizard open');
    },
    async mixedEncodingNotedAndUtf8Offered() {
      // UTF-8 lines, then one Windows-1252 byte: the file is read as windows-1252, and the preview says why.
      const file = join(work, 'mixed.csv');
      writeFileSync(file, Buffer.concat([Buffer.from('id,label\n1,\u00fcn\u00efc\u00f6d\u00e9 \u{1F600} \u4e2d\u6587\n', 'utf8'),
        Buffer.from('2,caf\xe9\n', 'latin1')]));
      await click(driver, '[data-action="connection-menu"]');
      await click(driver, '[data-action="import-new-table"]');
      await find(driver, wizard);
      await chooseFile(file);
      const note = '[data-testid="import-encoding-note"]';
      await waitForText(driver, note, /read as windows-1252 because line 3 holds a byte that isn't UTF-8 \(0xE9\)/,
                        'the encoding note');
      const ratio = await textContrast(driver, note);
      check(ratio >= 4.5, `the encoding note reads at ${ratio.toFixed(2)} : 1`);
      await shot(driver, '00a-encoding-note');
      await click(driver, '[data-action="import-read-utf8"]');
      await waitForText(driver, '[data-testid="import-error"]', /record 3 isn't valid utf-8 text/,
                        'the bad byte refused as UTF-8');
      await shot(driver, '00a-encoding-utf8-refused');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await driver.findElements(By.css(wizard))).length === 0, kStepMs,
                        'Escape left the wizard open');
    },
    async newTableFileAndOptions() {
      const file = join(work, 'Sales 2024.csv.gz');
      writeFileSync(file, gzipSync('id,Customer Name,Amount,Order Date\n1,Anna,12.50,2024-01-03\n' +
                                   '2,Bob,7.25,2024-02-11\n3,Cleo,,2024-03-09\n'));
      await click(driver, '[data-action="connection-menu"]');
      await click(driver, '[data-action="import-new-table"]');
      await find(driver, wizard);
      check((await textIn('#import-wizard-title')) === 'Import into a new table', 'the wizard\'s title');
      await shot(driver, '01-file');
      await chooseFile(file);
      const intro = await textIn(`${wizard} .intro`);
      check(intro.startsWith('Sales 2024.csv.gz · 1 KB — detected settings'), `the options intro: ${intro}`);
      // The options read again keep the same columns.
      await click(driver, '[data-action="import-reread"]');
      await waitForText(driver, `${wizard} .modal-body`, /4 columns · first rows below/, 'the re-read preview');
      await shot(driver, '02-options');
      await shotAtMinimumSize(driver, '02-options-min');
    },
    async newTablePreview() {
      await click(driver, '[data-action="import-next"]');
      await atStep('preview');
      const head = await textIn('[data-testid="import-preview-rows"] thead');
      check(/Customer Name/.test(head) && /has NULLs/.test(head), `the preview's header: ${head}`);
      const body = await textIn('[data-testid="import-preview-rows"] tbody');
      check(/Cleo/.test(body) && /NULL/.test(body), `the preview's rows: ${body}`);
      await shot(driver, '03-preview');
    },
    async newTableColumns() {
      await click(driver, '[data-action="import-next"]');
      await atStep('mapping');
      const name = await (await find(driver, '[data-field="new-table-name"]')).getAttribute('value');
      check(name === 'sales_2024', `the proposed table name: ${name}`);
      const names = await driver.executeScript(`return [...document.querySelectorAll(
        '[data-testid="import-columns"] [data-field="name"]')].map((input) => input.value)`);
      sameJson(names, ['id', 'Customer_Name', 'Amount', 'Order_Date'], 'the proposed column names');
      await replaceText('[data-new-column="1"] [data-field="name"]', 'customer');
      await replaceText('[data-new-column="2"] [data-field="name"]', 'total');
      await replaceText('[data-new-column="2"] [data-field="type"]', 'numeric(10,2)');
      await click(driver, '[data-new-column="0"] input[aria-label="Key"]');
      await shot(driver, '04-columns-new');
      await shotAtMinimumSize(driver, '04-columns-new-min');
    },
    async newTableModeAndProduction() {
      await click(driver, '[data-action="import-next"]');
      await atStep('mode');
      const disabled = await driver.executeScript(
        `return document.querySelector('${wizard} fieldset.group').disabled`);
      check(disabled === true, 'the existing-rows choice is open for a new table');
      await shot(driver, '05-mode-new');
      await startOnProduction();
      const message = await textIn('.modal-message');
      check(message === 'This creates table “sales_2024” and loads every row of “Sales 2024.csv.gz” on the ' +
            `PRODUCTION database “${kConnection}”.`, `the production message: ${message}`);
      await shot(driver, '06-production');
      await confirmName();
      await atStep('summary');
      const summary = await textIn('[data-testid="import-summary"]');
      check(/^3 rows imported into sales_2024 \(new table\) · \d+\.\d s via /.test(summary), `summary: ${summary}`);
      await shot(driver, '07-summary-new');
      sameJson(pgSql(`SELECT column_name || ':' || data_type FROM information_schema.columns
                      WHERE table_name = 'sales_2024' AND column_name IN ('customer', 'total') ORDER BY 1`)
        .split('\n'), ['customer:text', 'total:numeric'], 'the new table\'s renamed and retyped columns');
      sameJson(pgSql("SELECT id || '|' || customer || '|' || coalesce(total::text, 'NULL') FROM sales_2024 " +
                     'ORDER BY id').split('\n'), ['1|Anna|12.50', '2|Bob|7.25', '3|Cleo|NULL'], 'the new table\'s rows');
      sameJson(pgSql(`SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid
                      AND a.attnum = ANY (i.indkey) WHERE i.indrelid = 'sales_2024'::regclass AND i.indisprimary`),
               'id', 'the new table\'s key');
      await click(driver, '[data-action="import-done"]');
      await driver.wait(async () => (await driver.findElements(By.css(wizard))).length === 0, kStepMs,
                        'the wizard stayed open after Done');
      await find(driver, '.table-row[data-table="public.sales_2024"]');
    },
    async newTableNotesWhatItsTypesWereJudgedFrom() {
      // More rows than the preview reads: the new table's types come from its first rows, which the wizard says.
      const file = join(work, 'long.csv');
      const lines = ['id,amount'];
      for (let id = 1; id <= 1500; ++id) lines.push(`${id},${id}.5`);
      writeFileSync(file, `${lines.join('\n')}\n`);
      // In each theme (the title bar is under the wizard, so the theme changes while it is closed).
      for (const theme of ['dark', 'light']) {
        if ((await driver.executeScript('return document.documentElement.dataset.theme')) !== theme) {
          await switchThemeTo(driver, theme);
        }
        await click(driver, '[data-action="connection-menu"]');
        await click(driver, '[data-action="import-new-table"]');
        await find(driver, wizard);
        await chooseFile(file);
        await click(driver, '[data-action="import-next"]');
        await atStep('preview');
        await click(driver, '[data-action="import-next"]');
        await atStep('mapping');
        const notes = await driver.executeScript(`return [...document.querySelectorAll(
          '[data-testid="import-create-note"]')].map((notice) => notice.innerText.trim())`);
        sameJson(notes, ["the new table's column types were judged from the first 1,000 rows of the file; a later " +
                         'value with more digits or another kind than they hold is rounded or refused by the table'],
        `${theme}: the notes of the new table's types`);
        // The note reads at 4.5 : 1 on its tinted band.
        const ratio = await textContrast(driver, '[data-testid="import-create-note"]');
        check(ratio >= 4.5, `${theme}: the new table's note reads at ${ratio.toFixed(2)} : 1`);
        await shot(driver, theme === 'dark' ? '00b-create-notes' : '00b-create-notes-light');
        await driver.actions().sendKeys(Key.ESCAPE).perform();
        await driver.wait(async () => (await driver.findElements(By.css(wizard))).length === 0, kStepMs,
                          'the wizard stayed open after Escape');
      }
      await switchThemeTo(driver, 'dark');
    },
    async existingTableMapping() {
      const file = join(work, 'orders.csv');
      writeFileSync(file, 'ID,Customer-ID,Name,Amount\n1,10,Ann,1.50\n2,11,Bartholomew,2.00\n3,12,Cy,3.25\n');
      await openWizardOnTable();
      await find(driver, wizard);
      check((await textIn('#import-wizard-title')) === 'Import into e2e_wiz_orders', 'the wizard\'s title');
      await chooseFile(file);
      await click(driver, '[data-action="import-next"]');
      await atStep('preview');
      await click(driver, '[data-action="import-next"]');
      await atStep('mapping');
      const mapped = await driver.executeScript(`return [...document.querySelectorAll(
        '[data-testid="import-mapping"] select')].map((select) => select.value)`);
      sameJson(mapped, ['id', 'customer_id', 'name', 'amount'], 'the mapping by name (the third pass for Customer-ID)');
      const warnings = await driver.executeScript(`return [...document.querySelectorAll(
        '[data-testid="import-type-warning"]')].map((notice) => notice.innerText.trim())`);
      sameJson(warnings, ['Name has values up to 11 characters; name holds 5.'], 'the type warnings');
      await shot(driver, '08-mapping-existing');
      await shotAtMinimumSize(driver, '08-mapping-existing-min');
      // Skipping the key column and choosing upsert: the key is preselected but not imported.
      await click(driver, '[data-action="import-next"]');
      await atStep('mode');
      await click(driver, '[data-mode="upsert"]');
      sameJson(await driver.executeScript(`return [...document.querySelectorAll('[data-key]')]
        .filter((box) => box.checked).map((box) => box.dataset.key)`), ['id'], 'the upsert keys');
      await click(driver, '[data-mode="insert"]');
      await click(driver, '[data-on-error="reject"]');
      await shot(driver, '09-mode-reject');
    },
    async existingTableRejects() {
      await startOnProduction();
      await confirmName();
      await atStep('summary');
      const summary = await textIn('[data-testid="import-summary"]');
      check(/^2 rows imported into e2e_wiz_orders · 1 rejected · \d+\.\d s via /.test(summary), `summary: ${summary}`);
      sameJson(pgSql("SELECT id || '|' || customer_id || '|' || name || '|' || amount FROM e2e_wiz_orders ORDER BY id")
        .split('\n'), ['1|10|Ann|1.50', '3|12|Cy|3.25'], 'the rows of the existing table');
      const folder = join(dataHome, 'dev.pelmar.app', 'imports', 'rejects');
      check(existsSync(folder), `no reject folder at ${folder}`);
      const kept = readdirSync(folder).map((name) => readFileSync(join(folder, name), 'utf8')).join('');
      check(/Bartholomew/.test(kept), `the reject file holds: ${kept}`);
      await click(driver, '[data-action="import-reveal-rejects"]');
      await sleep(1000);
      const error = (await textIn('[data-testid="import-error"]')) ?? '';
      // Showing the folder may find no file manager on the test display; the job's reject file must be known.
      check(!/kept no rejected rows/.test(error), `reveal refused: ${error}`);
      await shot(driver, '10-summary-rejects');
      await click(driver, '[data-action="import-done"]');
    },
    async cancelBigImport() {
      // Long enough to be running when the Cancel is clicked on a slow machine too: a million rows took 1.3 s on
      // two cores, less than the steps before the click.
      writeBigCsv(5_000_000);
      await openWizardOnTable();
      await chooseFile(kMillion);
      for (const step of ['preview', 'mapping', 'mode']) {
        await click(driver, '[data-action="import-next"]');
        await atStep(step);
      }
      await startOnProduction();
      await confirmName();
      await atStep('progress');
      await waitForText(driver, '[data-testid="import-progress"]', /[1-9][\d,]* rows/, 'the import\'s progress');
      await shot(driver, '11-progress');
      await click(driver, '[data-action="import-cancel"]');
      await atStep('mode');
      await waitForText(driver, '[data-testid="import-error"]', /Cancelled/, 'the cancel message');
      let cards = [];
      await driver.wait(async () => (cards = await trayCards()).some((card) => card.status === 'cancelled'), kStepMs)
        .catch(() => { throw new Error(`the tray shows no cancelled import: ${JSON.stringify(cards)}`); });
      check(cards.some((card) => card.label === 'million.csv → e2e_wiz_orders'), `tray: ${JSON.stringify(cards)}`);
      await shot(driver, '12-cancelled');
      sameJson(pgSql('SELECT count(*) FROM e2e_wiz_orders'), '2', 'rows after the cancelled import');
      await (await find(driver, '[data-testid="import-wizard"] .close')).click();
      writeBigCsv(1_000_000);
    },
    async hiddenImportKeepsRunning() {
      await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
      await (await find(driver, '#palette-input')).sendKeys('Import data', Key.ENTER);
      await find(driver, wizard);
      check((await textIn('#import-wizard-title')) === 'Import into a new table', 'the palette\'s wizard title');
      await chooseFile(kMillion);
      for (const step of ['preview', 'mapping', 'mode']) {
        await click(driver, '[data-action="import-next"]');
        await atStep(step);
      }
      await startOnProduction();
      await confirmName();
      await atStep('progress');
      await click(driver, '[data-action="import-hide"]');
      await driver.wait(async () => (await driver.findElements(By.css(wizard))).length === 0, kStepMs,
                        'the wizard stayed open after Hide');
      let cards = [];
      await driver.wait(async () => (cards = await trayCards())
        .some((card) => card.label === 'million.csv → million' && card.status === 'done'), kStepMs * 3)
        .catch(() => { throw new Error(`the hidden import did not finish in the tray: ${JSON.stringify(cards)}`); });
      await shot(driver, '13-hidden-done-in-tray');
      sameJson(pgSql('SELECT count(*) FROM million'), '1000000', 'rows of the hidden import');
    },
  };
  try {
    await runSteps(driver, steps);
  } finally {
    pgSql('DROP TABLE IF EXISTS sales_2024, e2e_wiz_orders, million;');
  }
}

await runWindowTest(scenario);
