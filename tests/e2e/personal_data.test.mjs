// End-to-end check of domains, contracts, one person's data and the personal-data scan in the real window on
// PostgreSQL: domains accepted from suggestions and edited (seen by a second window), the contracts between them,
// one customer's rows with counts, its report files and deletion plan (never run), and hiding scanned columns from
// the assistant, with no sampled value reaching the page nor, through the map tools, the assistant's agent.
//
//   node tests/e2e/personal_data.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/personal_data \
//       --fake-agent build/tests/fake_agent/fake_agent
import { existsSync, mkdtempSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Key } from 'selenium-webdriver';

import {
  answerSaveDialog,
  check,
  click,
  clickButton,
  fakeAgent,
  find,
  fromPalette,
  kStepMs,
  localStorageText,
  pageText,
  pgSql,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  saveAndOpenConnection,
  selectOption,
  setAssistantProgram,
  shot,
  shotAtMinimumSize,
  sleep,
  switchThemeTo,
  typeInto,
  waitForPage,
  checkLooksFinished,
  scenarioDatabase,
} from './harness.mjs';

// Two groups of tables that one link crosses (tickets are handled by staff), customers with personal data, one
// customer (42) with more events than the report counts, a column whose name holds a "[" that a hide skips, and
// members whose logins a trigger watches as they are deleted.
const kPlanted = ['planted.ada@pd-example.org', '4111111111111111', 'DE89370400440532013000', 'planted.staff@pd-example.org'];
const kFixture = `DROP TABLE IF EXISTS pd_events, pd_payments, pd_orders, pd_addresses, pd_tickets, pd_customers,
    pd_staff_shifts, pd_staff_badges, pd_staff_roles, pd_staff, pd_member_logins, pd_members CASCADE;
  CREATE TABLE pd_staff (id integer PRIMARY KEY, email text, badge_name text);
  CREATE TABLE pd_staff_shifts (id integer PRIMARY KEY, staff_id integer REFERENCES pd_staff (id), day date);
  CREATE TABLE pd_staff_badges (id integer PRIMARY KEY, staff_id integer REFERENCES pd_staff (id), code text);
  CREATE TABLE pd_staff_roles (id integer PRIMARY KEY, staff_id integer REFERENCES pd_staff (id), role text);
  CREATE TABLE pd_customers (id integer PRIMARY KEY, email text, phone text, full_name text, "contact[email]" text);
  CREATE TABLE pd_addresses (id integer PRIMARY KEY, customer_id integer REFERENCES pd_customers (id), city text);
  CREATE TABLE pd_orders (id integer PRIMARY KEY,
    customer_id integer REFERENCES pd_customers (id) ON DELETE CASCADE, total numeric);
  CREATE TABLE pd_payments (id integer PRIMARY KEY, order_id integer REFERENCES pd_orders (id),
    card_number text, iban text);
  CREATE TABLE pd_events (id integer PRIMARY KEY, customer_id integer REFERENCES pd_customers (id), kind text);
  CREATE TABLE pd_tickets (id integer PRIMARY KEY, customer_id integer REFERENCES pd_customers (id),
    staff_id integer REFERENCES pd_staff (id), body text);
  INSERT INTO pd_staff SELECT i, CASE WHEN i = 1 THEN '${kPlanted[3]}' ELSE 'staff' || i || '@pd-example.org' END,
    'Staff ' || i FROM generate_series(1, 40) AS i;
  INSERT INTO pd_staff_shifts SELECT i, 1 + i % 40, DATE '2026-01-01' + i FROM generate_series(1, 80) AS i;
  INSERT INTO pd_staff_badges SELECT i, 1 + i % 40, 'b' || i FROM generate_series(1, 40) AS i;
  INSERT INTO pd_staff_roles SELECT i, 1 + i % 40, 'role' FROM generate_series(1, 40) AS i;
  INSERT INTO pd_customers SELECT i,
    CASE WHEN i = 42 THEN '${kPlanted[0]}' ELSE 'customer' || i || '@pd-example.org' END,
    '+44 20 7946 ' || lpad((1000 + i)::text, 4, '0'), 'Person ' || i, 'alt' || i || '@pd-example.org'
    FROM generate_series(1, 60) AS i;
  INSERT INTO pd_addresses SELECT i, 1 + i % 60, 'Town' FROM generate_series(1, 60) AS i;
  INSERT INTO pd_orders SELECT i, CASE WHEN i <= 3 THEN 42 ELSE 1 + i % 60 END, i FROM generate_series(1, 90) AS i;
  INSERT INTO pd_payments SELECT i, i, CASE WHEN i = 1 THEN '${kPlanted[1]}' ELSE '4012888888881881' END,
    CASE WHEN i = 1 THEN '${kPlanted[2]}' ELSE 'GB82WEST12345698765432' END FROM generate_series(1, 90) AS i;
  INSERT INTO pd_events SELECT i, 42, 'view' FROM generate_series(1, 100001) AS i;
  INSERT INTO pd_tickets SELECT i, 1 + i % 60, 1 + i % 40, 'help' FROM generate_series(1, 50) AS i;
  CREATE TABLE pd_members (id integer PRIMARY KEY, email text);
  CREATE TABLE pd_member_logins (id integer PRIMARY KEY, member_id integer NOT NULL REFERENCES pd_members (id),
    at date);
  CREATE OR REPLACE FUNCTION pd_member_logins_gone() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN OLD; END $$;
  CREATE TRIGGER pd_member_logins_gone AFTER DELETE ON pd_member_logins
    FOR EACH ROW EXECUTE FUNCTION pd_member_logins_gone();
  INSERT INTO pd_members SELECT i, 'member' || i || '@pd-example.org' FROM generate_series(1, 10) AS i;
  INSERT INTO pd_member_logins SELECT i, 1 + i % 10, DATE '2026-02-01' + i FROM generate_series(1, 20) AS i;
  ANALYZE;`;

// The assistant's agent is the project's fake one: it calls the tools a step scripts and records their answers.
const agent = fakeAgent('personal_data');
const kSignedIn = { version: '2.1.0', auth: { loggedIn: true, authMethod: 'claude.ai', subscriptionType: 'max' } };
const agentRecord = join(mkdtempSync(join(tmpdir(), 'pelmar-personal-data-agent-')), 'record.jsonl');

// The answers of the tools the fake agent called in its last run, each as the text the agent was given.
function lastToolAnswers() {
  check(existsSync(agentRecord), 'the agent never ran');
  const runs = readFileSync(agentRecord, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  return runs.at(-1).toolAnswers.slice(2).map((answer) => answer.body?.result);
}

async function waitForToast(driver, pattern, what) {
  return waitForPage(driver, '.toast-host', pattern, what);
}

async function suggestionCount(driver) {
  return driver.executeScript('return document.querySelectorAll("[data-test=domain-suggestions] > li").length');
}

// Sets the name field of the suggestion at `index` as a user types it.
async function nameSuggestion(driver, index, name) {
  const inputs = await driver.findElements({ css: '[data-test=domain-suggestions] > li input' });
  const input = inputs[index];
  await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  if (name) await input.sendKeys(name);
}

// Other scenarios of the same run leave their tables in the database: a suggestion is found by a table it holds.
async function suggestionWith(driver, table) {
  let index = -1;
  await driver.wait(async () => {
    index = await driver.executeScript(`return [...document.querySelectorAll('[data-test=domain-suggestions] > li')]
      .findIndex((li) => li.querySelector('.dp-tables').title.split(', ').includes(arguments[0]))`, table);
    return index >= 0;
  }, kStepMs, `no suggestion holds ${table}`);
  return index;
}

async function clickInSuggestion(driver, index, label) {
  await driver.executeScript(`
    const item = document.querySelectorAll('[data-test=domain-suggestions] > li')[arguments[0]];
    [...item.querySelectorAll('button')].find((b) => b.innerText.trim() === arguments[1]).click();`, index, label);
}

async function clickInDomain(driver, name, label) {
  await driver.wait(async () => driver.executeScript(`
    const item = document.querySelector('.dp-domain[data-domain="' + arguments[0] + '"]');
    const button = item && [...item.querySelectorAll('button')].find((b) => b.innerText.trim() === arguments[1] ||
      b.getAttribute('aria-label') === arguments[1]);
    if (!button) return false;
    button.click();
    return true;`, name, label), kStepMs, `no "${label}" on the domain ${name}`);
}

// With two windows open, the one driven may not hold the keyboard focus: fields are filled as an input event.
async function typeInForm(driver, placeholder, text) {
  await find(driver, `[data-test=domain-form] [placeholder="${placeholder}"]`);
  await driver.executeScript(`const field = document.querySelector('[data-test=domain-form] [placeholder="' + arguments[0] + '"]');
    field.value = arguments[1];
    field.dispatchEvent(new Event('input', { bubbles: true }));`, placeholder, text);
}

async function paletteWithoutFocus(driver, label) {
  await driver.executeScript(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', code: 'KeyK', ctrlKey: true,
    bubbles: true }))`);
  await find(driver, '#palette-input');
  await driver.executeScript(`const input = document.querySelector('#palette-input');
    input.value = arguments[0];
    input.dispatchEvent(new Event('input', { bubbles: true }));`, label.slice(0, 12));
  await driver.wait(async () => driver.executeScript(
    'const item = [...document.querySelectorAll(".palette-item")].find((entry) => entry.textContent.includes(arguments[0]));' +
    'if (item) item.click(); return !!item;', label), kStepMs, `the palette has no "${label}"`);
}

async function openSection(driver, label, css) {
  await fromPalette(driver, label.slice(0, 12), label);
  await find(driver, css);
}

function filesNamed(folder, name) {
  const found = [];
  for (const entry of readdirSync(folder)) {
    const path = join(folder, entry);
    if (statSync(path).isDirectory()) found.push(...filesNamed(path, name));
    else if (entry === name) found.push(path);
  }
  return found;
}

async function noPlantedValue(driver, where) {
  const html = await driver.executeScript('return document.documentElement.outerHTML');
  const stored = await localStorageText(driver);
  for (const value of kPlanted) {
    check(!html.includes(value), `${where}: the page shows the sampled value ${value}`);
    check(!stored.includes(value), `${where}: local storage holds the sampled value ${value}`);
  }
}

async function scenario(context) {
  const { driver } = context;
  pgSql(kFixture);
  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               user: process.env.PELMAR_PG_USER, password: process.env.PELMAR_PG_PASSWORD };
  const saveConfig = {
    config: { color: 'gray', isProduction: false, ssh: null, id: 'pd-pg', name: 'Personal PG', engine: 'postgres',
              host: pg.host, port: pg.port, username: pg.user, database: scenarioDatabase(),
              assistant: { contextMd: '', contextFile: null, redact: ['*password*'], allow: [], dataMode: 'full',
                           allowOnProduction: false, allowAnalyze: false, timeoutSecs: 60 } },
    password: pg.password, sshSecret: null,
  };
  let mainHandle = null;
  let otherHandle = null;
  const reportFile = (extension) => join(context.work, `personal-data.${extension}`);

  await runSteps(driver, {
    async open() {
      await rootKind(driver, 'main');
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await saveAndOpenConnection(driver, saveConfig);
      await find(driver, '.table-row[data-table$=".pd_customers"]');
      mainHandle = await driver.getWindowHandle();
    },
    async suggestDomains() {
      await openSection(driver, 'Domains and contracts', '[data-test=domains-panel]');
      await waitForPage(driver, '[data-test=domains-panel]', /No domains yet\. Suggest some from the links/, 'no domains');
      await waitForPage(driver, '[data-test=contracts-panel]', /Contracts appear between two accepted domains\./, 'contracts wait');
      await clickButton(driver, '[data-test=domains-panel]', 'Suggest');
      await driver.wait(async () => (await suggestionCount(driver)) >= 2, kStepMs, 'fewer than two suggestions');
      const text = await pageText(driver, '[data-test=domains-panel]');
      check(/suggested from links — accept, rename or ignore/.test(text), text);
      check(/pd_customers|pd_staff/.test(text), `the suggested tables: ${text}`);
      await checkLooksFinished(driver, 'suggestions');
      await shot(driver, '01-suggestions');
    },
    async blankNameRefused() {
      await nameSuggestion(driver, 0, '');
      await clickInSuggestion(driver, 0, 'Accept');
      await waitForToast(driver, /Give the domain a name first\./, 'the blank-name toast');
      check((await pageText(driver, '.dp-domain:not(.dp-suggestion)')) === '', 'a domain was saved without a name');
    },
    async acceptWithEditedName() {
      const before = await suggestionCount(driver);
      const index = await suggestionWith(driver, 'pd_customers');
      await nameSuggestion(driver, index, 'Group one');
      await clickInSuggestion(driver, index, 'Accept');
      await waitForToast(driver, /Domain “Group one” accepted\./, 'the accepted toast');
      await find(driver, '.dp-domain[data-domain="Group one"]');
      // Other scenarios' tables may bring suggestions of their own when the map is built again: what must go is
      // every suggestion holding a table the accepted domain took.
      const suggested = (table) => driver.executeScript(`return [...document.querySelectorAll('[data-test=domain-suggestions] > li')]
        .some((li) => li.querySelector('.dp-tables').title.split(', ').includes(arguments[0]))`, table);
      await driver.wait(async () => !(await suggested('pd_customers')), kStepMs, 'the accepted tables are still suggested');
      check(before > 0, 'suggestions before the accept');
      await shot(driver, '02-accepted');
    },
    async ignoreThenAcceptAgain() {
      const before = await suggestionCount(driver);
      await clickInSuggestion(driver, await suggestionWith(driver, 'pd_staff'), 'Ignore');
      await driver.wait(async () => (await suggestionCount(driver)) === before - 1, kStepMs, 'the ignored one stayed');
      // Ignoring lasts as long as the panel: opened again, the suggestion is back.
      await click(driver, '[data-action="section-domains"]');
      await click(driver, '[data-action="section-domains"]');
      await driver.wait(async () => (await suggestionCount(driver)) === before, kStepMs, 'the ignored one did not come back');
      const index = await suggestionWith(driver, 'pd_staff');
      await nameSuggestion(driver, index, 'Group two');
      await clickInSuggestion(driver, index, 'Accept');
      await find(driver, '.dp-domain[data-domain="Group two"]');
    },
    async contracts() {
      const text = await waitForPage(driver, '[data-test=contracts-panel]', /depends on/, 'the contracts');
      check(/Group (one|two) depends on Group (one|two)/.test(text), text);
      check(/staff_id|customer_id/.test(text), `the contract's columns: ${text}`);
      await selectOption(driver, '[data-test=contracts-panel] select', 'Group two');
      await waitForPage(driver, '[data-test=contracts-panel]', /depends on/, 'contracts of one domain');
      await selectOption(driver, '[data-test=contracts-panel] select', 'all domains');
      await checkLooksFinished(driver, 'contracts');
      await shot(driver, '03-contracts');
    },
    async secondWindowFollows() {
      const opened = await postToHost(driver, { kind: 'invoke', cmd: 'open_new_window', args: {} });
      check(opened?.ok === true, `open_new_window answered ${JSON.stringify(opened)}`);
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 2, kStepMs, 'no second window');
      otherHandle = (await driver.getAllWindowHandles()).find((handle) => handle !== mainHandle);
      await driver.switchTo().window(otherHandle);
      await rootKind(driver, 'main');
      // The new window may bring the open connection back by itself; else it opens from the launcher.
      await driver.wait(async () => (await driver.findElements({ css: '#launcher-search, .table-row' })).length > 0,
                        kStepMs, 'neither the launcher nor the workspace appeared');
      await sleep(1000);
      if ((await driver.findElements({ css: '.table-row[data-table$=".pd_customers"]' })).length === 0) {
        await typeInto(driver, '#launcher-search', saveConfig.config.name);
        await (await find(driver, '#launcher-search')).sendKeys(Key.ENTER);
      }
      await find(driver, '.table-row[data-table$=".pd_customers"]');
      await paletteWithoutFocus(driver, 'Domains and contracts');
      await find(driver, '.dp-domain[data-domain="Group one"]');

      await driver.switchTo().window(mainHandle);
      await clickInDomain(driver, 'Group one', 'edit');
      await waitForPage(driver, '[data-test=domain-form]', /Edit domain/, 'the edit form');
      await typeInForm(driver, 'Owner (a person or team)', 'Data team');
      await typeInForm(driver, 'Contact (channel, email)', '#data');
      await typeInForm(driver, 'What this domain is about', 'Customers and what they buy');
      await shot(driver, '04-edit-form');
      await clickButton(driver, '[data-test=domain-form]', 'Save');
      await waitForPage(driver, '.dp-domain[data-domain="Group one"]', /owner Data team · #data[\s\S]*Customers and what they buy/,
                        'the edited domain');

      await driver.switchTo().window(otherHandle);
      await waitForPage(driver, '.dp-domain[data-domain="Group one"]', /owner Data team · #data/,
                        'the second window did not follow the change');
      await shot(driver, '05-second-window');
      await driver.close();
      await driver.switchTo().window(mainHandle);
    },
    async newTakeOutDelete() {
      await clickButton(driver, '[data-test=domains-panel]', 'New');
      await waitForPage(driver, '[data-test=domain-form]', /New domain[\s\S]*0 table\(s\)/, 'the new form');
      const save = await driver.executeScript(`return [...document.querySelectorAll('[data-test=domain-form] button')]
        .find((b) => b.innerText.trim() === 'Save').disabled`);
      check(save === true, 'Save is enabled with a blank name');
      await typeInForm(driver, 'Name', 'Scratch');
      await clickButton(driver, '[data-test=domain-form]', 'Save');
      await find(driver, '.dp-domain[data-domain="Scratch"]');
      await clickInDomain(driver, 'Scratch', '+ selected');
      await waitForToast(driver, /Select tables on the canvas first\./, 'the no-selection toast');

      const count = async () => Number(await pageText(driver, '.dp-domain[data-domain="Group one"] .tag'));
      const before = await count();
      await clickInDomain(driver, 'Group one', 'Group one');
      await find(driver, '.dp-domain[data-domain="Group one"] .dp-pill');
      const pills = () => driver.executeScript(`return [...document.querySelectorAll(
        '.dp-domain[data-domain="Group one"] .dp-pill .dm-one-line')].map((n) => n.textContent.trim())`);
      const [taken] = await pills();
      check(taken, 'no table shown in the domain');
      await click(driver, '.dp-domain[data-domain="Group one"] .dp-x');
      await driver.wait(async () => (await count()) === before - 1, kStepMs, 'the table stayed in the domain');
      await driver.wait(async () => !(await pills()).includes(taken), kStepMs, `${taken} is still shown in the domain`);
      await shot(driver, '06-taken-out');
      await clickInDomain(driver, 'Scratch', 'Delete this domain');
      await driver.wait(async () => (await driver.findElements({ css: '.dp-domain[data-domain="Scratch"]' })).length === 0,
                        kStepMs, 'the deleted domain stayed');
    },
    async oneSubjectFromTheForm() {
      await openSection(driver, 'Personal data', '[data-test=subject-panel]');
      await waitForPage(driver, '[data-test=subject-panel]', /Data outside the database \(files, logs, other systems\) isn't covered/,
                        'the notice');
      await selectOption(driver, '[data-test=subject-table]', 'pd_customers');
      await selectOption(driver, '[data-test=subject-column]', 'id');
      await typeInto(driver, '[data-test=subject-value]', '0042');
      await (await find(driver, '[data-test=subject-value]')).sendKeys(Key.ENTER);
      const text = await waitForPage(driver, '[data-test=subject-report]', /tables hold rows of this person\./, 'the report');
      check(/pd_customers id = 0042/.test(text), `the label: ${text}`);
      check(/pd_events[\s\S]*100,000\+/.test(text), `the capped count: ${text}`);
      const orders = pgSql('SELECT count(*) FROM pd_orders WHERE customer_id = 42').trim();
      check(new RegExp(`pd_orders\\s+${orders}\\b`).test(text), `the orders count of customer 42 (${orders}): ${text}`);
      check(/via pd_orders · ON DELETE CASCADE|ON DELETE CASCADE/.test(text), `the ON DELETE rule: ${text}`);
      check(/personal data: [^\n]*email \(email\)/.test(text), `the personal-data columns: ${text}`);
      await noPlantedValue(driver, 'the subject report');
      await checkLooksFinished(driver, 'subject report');
      await shot(driver, '07-subject-report');
    },
    async exportReports() {
      await clickButton(driver, '[data-test=subject-report]', 'Export report');
      await answerSaveDialog('Export the personal-data report', reportFile('md'));
      await waitForToast(driver, /Report exported/, 'the Markdown export');
      await clickButton(driver, '[data-test=subject-report]', 'JSON');
      await answerSaveDialog('Export the personal-data report as JSON', reportFile('json'));
      await waitForToast(driver, /Report exported/, 'the JSON export');
      const markdown = readFileSync(reportFile('md'), 'utf8');
      const json = JSON.parse(readFileSync(reportFile('json'), 'utf8'));
      check(markdown.startsWith('# Personal data: pd_customers id = 0042\n\nGenerated '), markdown.slice(0, 200));
      check(markdown.includes('| Table | Rows | Path | Personal data | On delete |'), markdown);
      const shown = await driver.executeScript(`return [...document.querySelectorAll('[data-test=subject-report] .sp-table')]
        .map((row) => [row.querySelector('.sp-name').innerText.trim(), row.querySelector('.sp-count').innerText.trim()])`);
      check(json.tables.length === shown.length, `the JSON has ${json.tables.length} tables, the page ${shown.length}`);
      for (const [table, rows] of shown) {
        check(json.tables.some((entry) => entry.table === table && entry.rows === rows), `JSON lacks ${table} ${rows}`);
        check(markdown.includes(`| ${table} | ${rows} |`), `Markdown lacks ${table} ${rows}`);
      }
      for (const value of kPlanted) check(!markdown.includes(value) && !JSON.stringify(json).includes(value), value);
    },
    async deletionPlanIsOnlyOpened() {
      await clickButton(driver, '[data-test=subject-report]', 'Deletion plan…');
      await waitForPage(driver, '.editor-tab.active', /Delete: pd_customers id = 0042/, 'the plan tab');
      const params = await waitForPage(driver, '[data-testid=param-bar]', /subject_id/, 'the plan parameters');
      check(params.includes('subject_id'), params);
      const value = await driver.executeScript(
        'return document.querySelector("[data-testid=param-bar] [data-param=subject_id] input")?.value ?? null');
      check(value === '42', `the parameter holds ${value}`);
      await sleep(1500);
      check(pgSql('SELECT count(*) FROM pd_customers WHERE id = 42').trim() === '1', 'the customer was deleted');
      check(pgSql('SELECT count(*) FROM pd_events WHERE customer_id = 42').trim() === '100001', 'events were deleted');
      check(pgSql('SELECT count(*) FROM pd_orders WHERE customer_id = 42').trim() === '4', 'orders were deleted');
      await shot(driver, '08-deletion-plan');
    },
    async subjectFromTheGrid() {
      await click(driver, '.table-row[data-table$=".pd_customers"]');
      await driver.wait(async () => driver.executeScript(`
        const tab = [...document.querySelectorAll('.editor-tab')]
          .find((t) => t.querySelector('.tab-title')?.innerText.trim() === 'pd_customers');
        if (tab && !tab.classList.contains('active')) tab.click();
        return [...document.querySelectorAll('.data-grid')].some((n) => n.offsetParent !== null);`), kStepMs, 'no grid');
      await click(driver, '.data-grid tr[data-row="0"] td[data-column="id"]');
      const button = '.data-grid [data-action="personal-data"]';
      await driver.wait(async () => (await (await find(driver, button)).getAttribute('disabled')) === null, kStepMs,
                        'Personal data stayed disabled with one row selected');
      await click(driver, button);
      const text = await waitForPage(driver, '[data-test=subject-report]', /pd_customers #1[\s\S]*tables hold rows/,
                                     'the report of the grid row');
      check(/pd_orders/.test(text), text);
      await shot(driver, '09-subject-from-grid');
    },
    async showRows() {
      await clickButton(driver, '[data-test=subject-report]', 'Show rows');
      await waitForPage(driver, '.modal-panel .follow-panel', /pd_customers/, 'the follow');
      await shot(driver, '10-show-rows');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await driver.findElements({ css: '.modal-panel' })).length === 0, kStepMs,
                        'the follow stayed open');
    },
    async scanCancelScan() {
      await clickButton(driver, '[data-test=pii-panel]', 'Scan');
      await clickButton(driver, '[data-test=pii-panel]', 'Cancel');
      check(!(await pageText(driver, '[data-test=pii-panel]')).includes('Scanning columns…'), 'still busy after Cancel');
      await clickButton(driver, '[data-test=pii-panel]', 'Scan');
      const text = await waitForPage(driver, '[data-test=pii-panel]', /Scan again/, 'the findings');
      check(/pd_customers[\s\S]*email — email \((high|medium)\)/.test(text), `the email finding: ${text}`);
      check(/card_number — card number/.test(text), `the card finding: ${text}`);
      check(/iban — IBAN/.test(text), `the IBAN finding: ${text}`);
      const groups = await driver.executeScript(
        'return [...document.querySelectorAll("[data-test=pii-panel] .pp-group")].map((g) => g.dataset.table)');
      check(new Set(groups).size === groups.length, `a table is grouped twice: ${groups}`);
      const wrongTicks = await driver.executeScript(`return [...document.querySelectorAll('[data-test=pii-panel] .pp-finding')]
        .filter((f) => f.querySelector('input').checked !== !/\\(low\\)/.test(f.innerText)).map((f) => f.innerText)`);
      check(wrongTicks.length === 0, `ticked otherwise than by confidence: ${wrongTicks.join(' | ')}`);
      await noPlantedValue(driver, 'the scan');
      await checkLooksFinished(driver, 'scan');
      await driver.executeScript('document.querySelector("[data-test=pii-panel]").scrollIntoView()');
      await shot(driver, '11-scan');
    },
    async hideFromTheAssistant() {
      // Only the email columns stay ticked.
      await driver.executeScript(`for (const finding of document.querySelectorAll('[data-test=pii-panel] .pp-finding')) {
        const box = finding.querySelector('input');
        const wanted = /^email —/.test(finding.innerText.trim());
        if (box.checked !== wanted) box.click();
      }`);
      await clickButton(driver, '[data-test=pii-panel]', 'Hide from the assistant…');
      const review = await waitForPage(driver, '[data-test=pii-review]', /Added: email/, 'the review box');
      check(/Hidden columns now: \*password\*/.test(review), review);
      check(/Change the assistant profile of Personal PG\?/.test(await pageText(driver, '.modal-panel')), 'the review title');
      await shot(driver, '12-hide-review');
      await clickButton(driver, '.modal-panel', 'Save');
      await waitForToast(driver, /Hidden from the assistant: email/, 'the hidden toast');
      const [file] = filesNamed(context.work, 'connections.json');
      check(file, 'no connections.json');
      const saved = readFileSync(file, 'utf8');
      const record = JSON.parse(saved);
      const connection = (Array.isArray(record) ? record : record.connections).find((c) => c.id === 'pd-pg');
      check(JSON.stringify(connection.assistant.redact) === '["*password*","email"]',
            `the stored list: ${JSON.stringify(connection.assistant.redact)}`);
      check(!saved.includes(pg.password), 'the password is stored in the clear');
      await driver.wait(async () => !/^\s*email —/m.test(await pageText(driver, '[data-test=pii-panel]')), kStepMs,
                        'the hidden findings stayed');
      const sample = await postToHost(driver, { kind: 'invoke', cmd: 'datamap_sample',
                                                args: { id: 'pd-pg', node: 't:public.pd_customers' } });
      check(sample?.ok === true && !JSON.stringify(sample).includes('"email"'),
            `the sample still holds the email column: ${JSON.stringify(sample).slice(0, 300)}`);
      await driver.executeScript('document.querySelector("[data-test=pii-panel]").scrollIntoView()');
      await shot(driver, '13-hidden');
      // A report made after the hide no longer names the column.
      await clickButton(driver, '[data-test=subject-panel]', 'Find');
      await waitForPage(driver, '[data-test=subject-report]', /pd_customers id = 0042[\s\S]*tables hold rows/, 'the new report');
      const report = await waitForPage(driver, '[data-test=subject-report] .sp-table[data-node="t:public.pd_customers"]',
                                       /personal data:/, 'the report after hiding');
      check(!/(^|[ :,])email \(email\)/.test(report), `the hidden column is still in the report: ${report}`);
      check(/phone \(phone\)/.test(report), `the other columns left the report: ${report}`);
    },
    async hiddenStaysHiddenAndWildcardSkipped() {
      await clickButton(driver, '[data-test=pii-panel]', 'Scan again');
      await sleep(500);
      const text = await waitForPage(driver, '[data-test=pii-panel]', /Scan again|No personal data found/, 'the rescan');
      check(!/^\s*email —/m.test(text), `a hidden column is scanned again: ${text}`);
      const bracket = await driver.executeScript(`
        const findings = [...document.querySelectorAll('[data-test=pii-panel] .pp-finding')];
        for (const finding of findings) {
          const box = finding.querySelector('input');
          const wanted = finding.innerText.trim().startsWith('contact[email]');
          if (box.checked !== wanted) box.click();
        }
        return findings.some((f) => f.innerText.trim().startsWith('contact[email]'));`);
      if (bracket) {
        await clickButton(driver, '[data-test=pii-panel]', 'Hide from the assistant…');
        await waitForToast(driver, /Those columns are already hidden from the assistant\./, 'the info toast');
        check((await driver.findElements({ css: '[data-test=pii-review]' })).length === 0, 'a review box for nothing');
      } else {
        console.log('e2e: the scan did not flag contact[email]; the wildcard skip is covered by Vitest');
      }
      await noPlantedValue(driver, 'after hiding');
    },
    async themesAndSizes() {
      await switchThemeTo(driver, 'light');
      await checkLooksFinished(driver, 'light theme');
      await shot(driver, '14-light');
      await shotAtMinimumSize(driver, '15-narrow');
      await openSection(driver, 'Domains and contracts', '[data-test=domains-panel]');
      await shot(driver, '16-domains-light');
    },
    async assistantSeesNoHiddenColumn() {
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      agent.play({ ...kSignedIn, record: agentRecord, toolCalls: [
        { id: 'tu-describe', name: 'describe_table', arguments: { table: 'public.pd_customers' } },
        { id: 'tu-follow', name: 'map_follow', arguments: { table: 'public.pd_customers', key: { id: 42 }, depth: 1 } },
        { id: 'tu-pii', name: 'map_pii', arguments: { table: 'public.pd_customers' } },
      ], lines: [{ type: 'result', subtype: 'success', result: 'Done.' }] });
      await click(driver, '[data-action="toggle-assistant"]');
      await find(driver, '[data-test="ai-panel"]');
      await setAssistantProgram(driver, agent.program);
      const composer = await find(driver, '[data-test="ai-composer"]');
      await driver.wait(async () => composer.isEnabled(), kStepMs, 'the composer stayed disabled');
      await composer.sendKeys('What do we hold on customer 42?', Key.ENTER);
      await driver.wait(async () => existsSync(agentRecord), kStepMs, 'the agent never ran');
      await driver.wait(async () => (await driver.findElements({ css: '[data-test="ai-progress"]' })).length === 0,
                        kStepMs, 'the turn did not end');
      await waitForPage(driver, '[data-test="ai-panel"]', /Described[\s\S]*map_follow[\s\S]*map_pii/, 'the tool calls');
      const [described, followed, scanned] = lastToolAnswers();
      // describe_table lists every column's name and type (what the assistant names in its statements); the map
      // tools leave a hidden column out altogether; no answer carries a value of it.
      for (const [what, answer, named] of [['describe_table', described, true], ['map_follow', followed, false],
                                           ['map_pii', scanned, false]]) {
        const text = (answer?.content ?? []).map((part) => part.text ?? '').join('\n');
        check(answer && !answer.isError && text.includes('phone'), `${what} answered: ${JSON.stringify(answer)}`);
        // "email" as the category of another column is no leak.
        const names = /"email"/.test(text.replace(/"category"\s*:\s*"email"/g, ''));
        check(named || !names, `${what} names the hidden column: ${text.slice(0, 600)}`);
        check(!kPlanted.some((value) => text.includes(value)), `${what} carries a hidden value: ${text.slice(0, 600)}`);
      }
      await noPlantedValue(driver, 'the assistant panel');
      await shot(driver, '17-assistant-without-hidden-column');
    },
    async runAllDeletesOnlyThePersonsRows() {
      // Every row that isn't customer 42's, per table, as psql prints it; then her rows.
      const others = {
        pd_customers: 'id <> 42', pd_addresses: 'customer_id IS DISTINCT FROM 42',
        pd_orders: 'customer_id IS DISTINCT FROM 42', pd_payments: 'order_id NOT IN (1, 2, 3, 41)',
        pd_events: 'customer_id IS DISTINCT FROM 42', pd_tickets: 'id <> 41', pd_staff: 'true',
        pd_staff_shifts: 'true', pd_staff_badges: 'true', pd_staff_roles: 'true',
      };
      const kept = () => Object.entries(others).map(([table, where]) =>
        `${table} ${pgSql(`SELECT md5(coalesce(string_agg(t::text, ',' ORDER BY t::text), '')) FROM ${table} t WHERE ${where}`)}`)
        .join('\n');
      const hers = () => pgSql(`SELECT concat_ws(' ', (SELECT count(*) FROM pd_customers WHERE id = 42),
        (SELECT count(*) FROM pd_addresses WHERE customer_id = 42), (SELECT count(*) FROM pd_orders WHERE customer_id = 42),
        (SELECT count(*) FROM pd_payments WHERE order_id IN (1, 2, 3, 41)), (SELECT count(*) FROM pd_events WHERE customer_id = 42),
        (SELECT count(*) FROM pd_tickets WHERE id = 41 AND customer_id = 42))`);
      const before = kept();
      check(hers() === '1 1 4 4 100001 1', `customer 42's rows before: ${hers()}`);
      await openSection(driver, 'Personal data', '[data-test=subject-panel]');
      await waitForPage(driver, '[data-test=subject-report]', /pd_customers id = 0042[\s\S]*tables hold rows/, 'the report');
      await clickButton(driver, '[data-test=subject-report]', 'Deletion plan…');
      await waitForPage(driver, '.editor-tab.active', /Delete: pd_customers id = 0042/, 'the plan tab');
      await waitForPage(driver, '[data-testid=param-bar]', /subject_id/, 'the plan parameters');
      await driver.executeScript(
        'return [...document.querySelectorAll("[data-action=run-all]")].find((b) => b.offsetParent !== null).click()');
      await driver.wait(async () => {
        const danger = await driver.findElements({ css: '.modal-foot .btn-danger' });
        if (danger.length > 0) await danger[0].click();
        const statuses = await driver.executeScript(
          'return [...document.querySelectorAll(".run-entry")].map((entry) => entry.dataset.runStatus)');
        return statuses.length > 0 && statuses.every((status) => status === 'done' || status === 'error') &&
          (statuses.includes('error') || hers() === '0 0 0 0 0 0');
      }, kStepMs, 'the plan did not run to its end');
      const statuses = await driver.executeScript(
        'return [...document.querySelectorAll(".run-entry")].map((entry) => entry.dataset.runStatus)');
      check(!statuses.includes('error'), `a statement of the plan failed: ${await pageText(driver, '.editor-pane, body')}`);
      check(hers() === '0 0 0 0 0 0', `customer 42's rows after: ${hers()}`);
      check(kept() === before, 'a row of someone else changed');
      check(pgSql('SELECT count(*) FROM pd_tickets WHERE id = 41 AND customer_id IS NULL') === '1',
            `the ticket another person took was not kept without her: ${pgSql('SELECT t::text FROM pd_tickets t WHERE id = 41')}`);
      await shot(driver, '18-deletion-plan-ran');
    },
    async panelSaysWhatThePlanLeaves() {
      await openSection(driver, 'Personal data', '[data-test=subject-panel]');
      await selectOption(driver, '[data-test=subject-table]', 'pd_members');
      await selectOption(driver, '[data-test=subject-column]', 'id');
      await typeInto(driver, '[data-test=subject-value]', '7');
      await (await find(driver, '[data-test=subject-value]')).sendKeys(Key.ENTER);
      await waitForPage(driver, '[data-test=subject-report]', /pd_members id = 7[\s\S]*tables hold rows/, 'the report');
      const logins = '[data-test=subject-report] .sp-table[data-node="t:public.pd_member_logins"]';
      const row = await waitForPage(driver, logins, /not deleted[\s\S]*The deletion plan leaves these rows:/i,
                                    'the note on the trigger table');
      check(/pd_member_logins\s+not deleted\s+2\b/i.test(row), `the note beside the count: ${row}`);
      const reason = (await pageText(driver, `${logins} [data-test=subject-left]`))
        .replace(/^The deletion plan leaves these rows: /, '');
      check(/^its trigger\(s\) pd_member_logins_gone may run as its rows are deleted/.test(reason), reason);
      // The member's own row stays with the logins that point at it.
      await waitForPage(driver, '[data-test=subject-report] .sp-table[data-node="t:public.pd_members"]',
                        /not deleted[\s\S]*The deletion plan leaves these rows: rows of pd_member_logins/i,
                        'the note on the member');
      await driver.executeScript(`document.querySelector(arguments[0]).scrollIntoView()`, logins);
      await checkLooksFinished(driver, 'the tables the plan leaves');
      await shot(driver, '19-panel-tables-the-plan-leaves');

      await clickButton(driver, '[data-test=subject-report]', 'Deletion plan…');
      await waitForPage(driver, '.editor-tab.active', /Delete: pd_members id = 7/, 'the plan tab');
      const plan = await waitForPage(driver, '.query-editor .cm-content', /-- not deleted: \S*pd_member_logins \(2 row\(s\)\)/,
                                     'the plan leaving the logins');
      check(plan.includes(`pd_member_logins (2 row(s)): ${reason}`), `the plan says otherwise than the panel: ${plan}`);
      check(!/DELETE FROM \S*pd_member_logins/.test(plan), `the plan deletes the logins: ${plan}`);
      check(pgSql('SELECT count(*) FROM pd_member_logins WHERE member_id = 7') === '2', 'the logins were deleted');
      await shot(driver, '20-plan-leaves-the-trigger-table');
    },
  });
}

await runWindowTest(scenario);
