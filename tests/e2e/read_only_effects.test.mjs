// End-to-end check of a read-only connection in the window: a SELECT of a function that acts outside the read-only
// transaction (a row deleted through a second connection, a program run on the database host, another session
// ended) is refused with a sentence naming the function, and nothing changed, as psql and the file system show; a
// function that only reads runs. A foreign table whose other side deletes a row is refused as such, and the row
// stays.
//
//   node tests/e2e/read_only_effects.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/read_only_effects
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';

import {
  check, click, find, kStepMs, openSavedConnection, pgSql, pgSqlIn, replaceEditorText, rootKind, runSteps,
  runWindowTest, saveProfiles, shot, sleep, textOf,
} from './harness.mjs';

const kName = 'Locked PG';
const kDatabase = 'pelmar_e2e_roe';
const kVictim = 'pelmar-e2e-victim';

async function scenario({ driver, work }) {
  const env = process.env;
  const files = join(work, 'server-files');
  mkdirSync(files);
  chmodSync(work, 0o777);
  chmodSync(files, 0o777);
  const marker = join(files, 'marker');
  const loopback = `host=${env.PELMAR_PG_HOST} port=${env.PELMAR_PG_PORT} dbname=${kDatabase} user=${env.PELMAR_PG_USER} password=${env.PELMAR_PG_PASSWORD}`;
  pgSql(`DROP DATABASE IF EXISTS ${kDatabase} WITH (FORCE)`);
  pgSql(`CREATE DATABASE ${kDatabase}`);
  pgSqlIn(kDatabase, `CREATE EXTENSION dblink;
    CREATE TABLE victims (id int PRIMARY KEY);
    INSERT INTO victims VALUES (1), (2), (3);
    CREATE FUNCTION remote_delete() RETURNS int LANGUAGE plpgsql SET search_path = public AS $$
      BEGIN PERFORM dblink_exec('${loopback}', 'DELETE FROM victims WHERE id = 1'); RETURN 1; END $$;
    CREATE EXTENSION postgres_fdw;
    CREATE VIEW deleting AS SELECT remote_delete() AS done;
    CREATE SERVER loop FOREIGN DATA WRAPPER postgres_fdw
      OPTIONS (host '${env.PELMAR_PG_HOST}', port '${env.PELMAR_PG_PORT}', dbname '${kDatabase}');
    CREATE USER MAPPING FOR CURRENT_USER SERVER loop
      OPTIONS (user '${env.PELMAR_PG_USER}', password '${env.PELMAR_PG_PASSWORD}');
    CREATE FOREIGN TABLE far_deleting (done int) SERVER loop OPTIONS (table_name 'deleting');
    CREATE FUNCTION run_program(marker text) RETURNS int LANGUAGE plpgsql AS $$
      BEGIN EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', 'touch ' || marker); RETURN 1; END $$;
    CREATE FUNCTION end_session(pid int) RETURNS int LANGUAGE plpgsql AS $$
      BEGIN PERFORM pg_terminate_backend(pid); RETURN 1; END $$;
    CREATE FUNCTION victim_count() RETURNS bigint LANGUAGE plpgsql STABLE AS $$
      BEGIN RETURN (SELECT count(*) FROM victims); END $$`);
  const victim = spawn('psql', ['-X', '-h', env.PELMAR_PG_HOST, '-p', env.PELMAR_PG_PORT, '-U', env.PELMAR_PG_USER,
    '-d', kDatabase, '-c', 'SELECT pg_sleep(600)'], { env: { ...env, PGPASSWORD: env.PELMAR_PG_PASSWORD, PGAPPNAME: kVictim },
    stdio: 'ignore' });
  let victimPid = '';
  for (let tries = 0; tries < 100 && !victimPid; tries += 1) {
    victimPid = pgSqlIn(kDatabase, `SELECT pid FROM pg_stat_activity WHERE application_name = '${kVictim}'`);
    if (!victimPid) await sleep(100);
  }
  const victimAlive = () => pgSqlIn(kDatabase, `SELECT count(*) FROM pg_stat_activity WHERE pid = ${victimPid}`) === '1';

  const editor = () => find(driver, '.query-editor .cm-content');
  async function run(sql, status) {
    await replaceEditorText(driver, await editor(), sql);
    await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
    await driver.wait(async () => (await driver.findElements(
      By.css(`[data-testid="run-status"][data-status="${status}"]`))).length > 0, kStepMs, `${sql} did not end as ${status}`);
  }
  const refusal = (name) => `This statement calls public.${name}(), which can change data outside this read-only `
    + 'transaction, so it isn\'t run as a read; run it on a writable connection.';

  try {
    await runSteps(driver, {
      async openTheReadOnlyConnection() {
        check(Boolean(victimPid), 'the victim session is up');
        await saveProfiles(driver, [{
          config: { color: 'gray', isProduction: false, readOnly: true, ssh: null, id: 'roe-pg', name: kName,
                    engine: 'postgres', host: env.PELMAR_PG_HOST, port: Number(env.PELMAR_PG_PORT),
                    username: env.PELMAR_PG_USER, database: kDatabase },
          password: env.PELMAR_PG_PASSWORD }]);
        await rootKind(driver, 'main');
        await openSavedConnection(driver, kName);
        await click(driver, '.strip-new');
        await editor();
      },
      async eachEffectIsRefusedAndNothingChanges() {
        for (const [sql, name, unchanged] of [
          ['SELECT remote_delete()', 'remote_delete', () => pgSqlIn(kDatabase, 'SELECT count(*) FROM victims') === '3'],
          [`SELECT run_program('${marker}')`, 'run_program', () => !existsSync(marker)],
          [`SELECT end_session(${victimPid})`, 'end_session', victimAlive],
        ]) {
          await run(sql, 'error');
          const error = await textOf(driver, '[data-testid="run-error"]');
          check(error.includes(refusal(name)), `${sql}: ${error}`);
          check(unchanged(), `${sql} changed something`);
        }
        await shot(driver, '01-refused');
      },
      async aFunctionThatOnlyReadsRuns() {
        await run('SELECT victim_count()', 'done');
        await shot(driver, '02-read-runs');
      },
      async aForeignTableIsRefusedAndItsOtherSideKeepsItsRows() {
        await run('SELECT done FROM far_deleting', 'error');
        const error = await textOf(driver, '[data-testid="run-error"]');
        check(error.includes('This statement reads public.far_deleting, a foreign table: its rows come from another '
          + 'server or a program, outside this session and transaction, where no check of this connection reaches, so '
          + 'it isn\'t read here; query a table that holds the rows, or run it on a writable connection that hides '
          + 'nothing.'), error);
        check(pgSqlIn(kDatabase, 'SELECT count(*) FROM victims') === '3', 'the foreign table\'s other side deleted');
        await shot(driver, '03-foreign-table-refused');
      },
    });
  } finally {
    victim.kill();
    pgSql(`DROP DATABASE IF EXISTS ${kDatabase} WITH (FORCE)`);
  }
}

await runWindowTest(scenario);
