// End-to-end check of the main window's frame: the rail's bottom buttons, going offline and online again with a
// connection that cannot come back, and a changed SSH host key recovered from the title bar.
//
//   node tests/e2e/shell.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/shell
import { execFileSync } from 'node:child_process';

import { By, Key } from 'selenium-webdriver';

import {
  check,
  click,
  find,
  kStepMs,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  sameJson,
  shot,
  sleep,
  typeInto,
  pgSql,
  scenarioDatabase,
} from './harness.mjs';

const kRole = 'e2e_shell_gone';

function sshServer(command) {
  execFileSync(process.env.PELMAR_SERVICES_SCRIPT, [command],
               { env: { ...process.env, SVC_DIR: process.env.PELMAR_SVC_DIR }, stdio: 'inherit' });
}

async function titleTexts(driver) {
  return driver.executeScript("return document.querySelector('.titlebar')?.textContent.replace(/\\s+/g, ' ') ?? ''");
}

async function scenario({ driver }) {
  if (!process.env.PELMAR_SSH_PORT || !process.env.PELMAR_SERVICES_SCRIPT) {
    console.log('e2e: no SSH server; skipped');
    process.exit(77);
  }
  const pg = { host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
               user: process.env.PELMAR_PG_USER, password: process.env.PELMAR_PG_PASSWORD };
  pgSql(`DROP ROLE IF EXISTS ${kRole}; CREATE ROLE ${kRole} LOGIN PASSWORD 'gone-pw'`);
  const base = { color: 'gray', isProduction: false, engine: 'postgres', host: pg.host, port: pg.port,
                 database: scenarioDatabase() };
  const connections = [
    { config: { ...base, id: 'shell-ssh', name: 'Shell SSH', username: pg.user,
                ssh: { host: process.env.PELMAR_SSH_HOST, port: Number(process.env.PELMAR_SSH_PORT),
                       username: process.env.PELMAR_SSH_USER, auth: 'password' } },
      password: pg.password, sshSecret: process.env.PELMAR_SSH_PASSWORD },
    { config: { ...base, id: 'shell-gone', name: 'Shell gone', username: kRole, ssh: null },
      password: 'gone-pw', sshSecret: null },
  ];

  async function open(name) {
    if ((await driver.findElements(By.css('.rail-add'))).length > 0) await click(driver, '.rail-add');
    await typeInto(driver, '#launcher-search', name);
    await (await find(driver, '#launcher-search')).sendKeys(Key.ENTER);
    await driver.wait(async () => (await titleTexts(driver)).includes(name), kStepMs, `${name} did not open`);
  }

  async function waitForTitle(pattern, what) {
    let last = '';
    await driver.wait(async () => pattern.test((last = await titleTexts(driver))), kStepMs,
                      `${what}: the title bar never matched ${pattern}`).catch((error) => {
      throw new Error(`${error.message}; it reads: ${last}`);
    });
  }

  let keyChanged = false;
  try {
    await runSteps(driver, {
      async openBoth() {
        await rootKind(driver, 'main');
        for (const saved of connections) {
          const answer = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args: saved });
          check(answer?.ok === true, `save_connection answered ${JSON.stringify(answer)}`);
        }
        await driver.navigate().refresh();
        await rootKind(driver, 'main');
        await open('Shell SSH');
        await open('Shell gone');
      },
      async railBottomButtons() {
        const titles = await driver.executeScript(
          "return [...document.querySelectorAll('.rail > .title-spacer ~ .icon-btn')].map((button) => button.title)");
        sameJson(titles, ['Databases', 'New window', 'Keyboard shortcuts (Ctrl+Shift+/)'], 'the rail bottom buttons');
        await click(driver, '.rail-shortcuts');
        await find(driver, '#shortcuts-title');
        await shot(driver, '01-rail-keyboard-shortcuts');
        await driver.actions().sendKeys(Key.ESCAPE).perform();
        await driver.wait(async () => (await driver.findElements(By.css('#shortcuts-title'))).length === 0, kStepMs,
                          'the help stayed open');
      },
      async paletteButton() {
        const button = await find(driver, '[data-testid="palette-button"]');
        sameJson(await button.getAttribute('title'), 'Jump to table, connection, saved query or action (Ctrl+K)',
                 'the palette button');
        await button.click();
        await find(driver, '#palette-input');
        await shot(driver, '01b-palette-from-title-bar');
        await driver.actions().sendKeys(Key.ESCAPE).perform();
        await driver.wait(async () => (await driver.findElements(By.css('#palette-input'))).length === 0, kStepMs,
                          'the palette stayed open');
      },
      async offlineThenOnline() {
        // The role can no longer log in: its connection cannot come back.
        pgSql(`ALTER ROLE ${kRole} NOLOGIN`);
        await driver.executeScript("window.dispatchEvent(new Event('offline')); window.dispatchEvent(new Event('online'))");
        await waitForTitle(/reconnect failed/, 'the failed reconnect');
        const hint = await driver.executeScript(
          "return [...document.querySelectorAll('.titlebar .tag')].find((tag) => /reconnect failed/.test(tag.textContent))?.title");
        sameJson(hint, 'Could not reconnect: Shell gone', 'the reconnect error');
        await shot(driver, '02-could-not-reconnect');
        pgSql(`ALTER ROLE ${kRole} LOGIN`);
      },
      async hostKeyChanged() {
        await click(driver, '.rail-item[data-conn="shell-ssh"]');
        await waitForTitle(/Shell SSH/, 'the SSH connection');
        check(!(await titleTexts(driver)).includes('reconnect failed'), 'the SSH connection came back failed');
        sshServer('restart-ssh-new-hostkey');
        keyChanged = true;
        await (await find(driver, '.titlebar')).findElement(By.xpath('.//button[normalize-space()="Reconnect"]')).click();
        const trust = await find(driver, '.titlebar .trust-key');
        sameJson((await trust.getText()).trim(), 'Trust new key & reconnect', 'the trust button');
        check(/SSH host key for .* changed/.test(await trust.getAttribute('title')), 'the trust button explains why');
        await shot(driver, '03-host-key-changed');
        await trust.click();
        await driver.wait(async () => (await driver.findElements(By.css('.titlebar .trust-key'))).length === 0,
                          kStepMs, 'the trust button stayed');
        await waitForTitle(/^(?!.*reconnect failed)(?!.*offline).*Shell SSH/, 'the reconnected connection');
        await find(driver, '.titlebar .health-dot.live');
        await shot(driver, '04-reconnected-with-new-key');
      },
      async railDisconnectCross() {
        const slot = await (await find(driver, '.rail-item[data-conn="shell-gone"]')).findElement(By.xpath('..'));
        await driver.actions().move({ origin: slot }).perform();
        const cross = await slot.findElement(By.css('.rail-close'));
        await driver.wait(async () => cross.isDisplayed(), kStepMs, 'no cross on hover');
        await shot(driver, '05-rail-disconnect-cross');
        await cross.click();
        await driver.wait(async () => (await driver.findElements(By.css('.rail-item'))).length === 1, kStepMs,
                          'the cross did not disconnect');
        sameJson(await (await find(driver, '.rail-item')).getAttribute('data-conn'), 'shell-ssh', 'the connection left');
      },
    });
  } finally {
    if (keyChanged) sshServer('restart-ssh-original-hostkey');
    pgSql(`DROP ROLE IF EXISTS ${kRole}`);
  }
  await sleep(0);
}

await runWindowTest(scenario);
