// End-to-end check of table details in the schema sidebar: against a PostgreSQL fixture with a partitioned table,
// the table's row gives its partition count and its tooltip the count, row estimate and size; expanding it lists
// its partitions, each with its bound in its tooltip; a partition opens as a table.
//
//   node tests/e2e/tabledetails.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/tabledetails
import { execFileSync } from 'node:child_process';

import { By } from 'selenium-webdriver';

import {
  check,
  sameJson,
  rootKind,
  shot,
  find,
  click,
  typeInto,
  kStepMs,
  openSavedConnection,
  runSteps,
  runWindowTest,
  savePostgresConnection,
  testPostgres,
  scenarioDatabase,
} from './harness.mjs';

const pg = testPostgres();

const kFixture = `
DROP SCHEMA IF EXISTS e2e_parts CASCADE;
CREATE SCHEMA e2e_parts;
CREATE TABLE e2e_parts.events (id int, created_at date NOT NULL) PARTITION BY RANGE (created_at);
CREATE TABLE e2e_parts.events_2024 PARTITION OF e2e_parts.events FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');
CREATE TABLE e2e_parts.events_2025 PARTITION OF e2e_parts.events FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
CREATE TABLE e2e_parts.events_rest PARTITION OF e2e_parts.events DEFAULT;
INSERT INTO e2e_parts.events SELECT n, DATE '2024-01-01' + n FROM generate_series(1, 500) AS n;
ANALYZE e2e_parts.events;
`;

function psql(sql) {
  execFileSync('psql', ['-X', '-v', 'ON_ERROR_STOP=1', '-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', scenarioDatabase(), '-c', sql], {
    env: { ...process.env, PGPASSWORD: pg.password },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
}

async function waitFor(driver, what, condition) {
  await driver.wait(condition, kStepMs, what);
}

const titleOf = (driver, css) => driver.executeScript(`return document.querySelector(${JSON.stringify(css)})?.title ?? ''`);

async function scenario(context) {
  const driver = context.driver;
  const table = '.table-row[data-table="e2e_parts.events"]';
  const steps = {
    async fixture() {
      psql(kFixture);
      await rootKind(driver, 'main');
    },
    async openConnection() {
      await savePostgresConnection(driver, pg, 'Parts');
      await openSavedConnection(driver, 'Parts');
      await typeInto(driver, '#sidebar-filter', 'events');
      await find(driver, table);
    },
    async tableTooltipGivesTheFigures() {
      await waitFor(driver, 'the table details did not reach the tooltip', async () =>
        /partitions/.test(await titleOf(driver, table)));
      const title = await titleOf(driver, table);
      check(
        /^e2e_parts\.events · partitioned table · 3 partitions · ~500 rows · \d+(\.\d)? KB$/.test(title),
        `tooltip of the partitioned table: ${title}`,
      );
      const count = await driver.executeScript(
        `return document.querySelector('${table} .partition-count')?.textContent.trim() ?? null`);
      check(count === '· 3 partitions', `the row's partition count: ${count}`);
      await shot(driver, '01-table-tooltip');
    },
    async partitionsListedOnExpand() {
      await (await find(driver, table)).findElement(By.css('.chevron')).click();
      const partitions = () => driver.executeScript(
        "return [...document.querySelectorAll('.partition-row')].map((row) => row.dataset.partition)");
      await waitFor(driver, 'the partitions were not listed', async () => (await partitions()).length === 3);
      sameJson(await partitions(), ['e2e_parts.events_2024', 'e2e_parts.events_2025', 'e2e_parts.events_rest'], 'partitions');
      const first = await titleOf(driver, '.partition-row[data-partition="e2e_parts.events_2024"]');
      check(
        /^e2e_parts\.events_2024 · FOR VALUES FROM \('2024-01-01'\) TO \('2025-01-01'\) · ~365 rows · /.test(first),
        `tooltip of a partition: ${first}`,
      );
      sameJson(
        (await titleOf(driver, '.partition-row[data-partition="e2e_parts.events_rest"]')).split(' · ').slice(0, 2),
        ['e2e_parts.events_rest', 'DEFAULT'],
        'tooltip of the default partition',
      );
      await shot(driver, '02-partitions');
    },
    async partitionOpensAsATable() {
      await click(driver, '.partition-row[data-partition="e2e_parts.events_2025"]');
      await find(driver, '.editor-tab[data-key="t:e2e_parts.events_2025"]');
      await shot(driver, '03-partition-open');
    },
  };
  await runSteps(driver, steps);
}
await runWindowTest(scenario);
