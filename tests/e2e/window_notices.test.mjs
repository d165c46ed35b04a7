// End-to-end check of the notices at the top of the main window, in the dark and the light theme: a room endpoint
// that cannot bind (the window's program runs with a preloaded library that refuses its loopback binds while a marker
// file exists), a bridge file that can't be written again (one run's endpoint let start, then a read-only tmpfs
// mounted over the data folder while it runs), a room file,
// a rooms settings file and a tombstones list that are damaged, and a data folder made read-only (a read-only tmpfs
// mounted over it, which needs root). The detached assistant window shows the same notices, and one dismissed there
// goes from the main window too. Each notice says what happened and what to do, reads at 4.5:1 and goes when
// dismissed.
//
//   node tests/e2e/window_notices.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/window_notices \
//        --refuse-bind build/tests/e2e/libe2e_refuse_loopback_bind.so
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { By } from 'selenium-webdriver';

import {
  check,
  click,
  detachAssistant,
  find,
  kStepMs,
  noModal,
  openAssistantOn,
  option,
  rootKind,
  runSteps,
  runWindowTest,
  shot,
  switchThemeTo,
  textContrast,
  waitForText,
} from './harness.mjs';

const refuseBind = option('--refuse-bind');
const strict = Boolean(process.env.CI || process.env.PELMAR_TEST_CI);
// The binds are refused while this file exists.
const refusing = join(process.env.TMPDIR ?? tmpdir(), `pelmar-window-notices-refuse-${process.pid}`);
const notice = (id) => `[data-notice="${id}"]`;
const noticeText = (id) => `${notice(id)} .window-notice-text`;

// Through the launcher's Settings, as a user picks a theme.
async function useTheme(driver, id) {
  await click(driver, '.launcher-actions button[title^="Settings"]');
  await click(driver, `.theme-tile[data-theme-id="${id}"]`);
  await click(driver, '.settings [aria-label="Close"]');
  await noModal(driver);
}

// Each notice shown reads at 4.5:1 in both themes; a screenshot of each theme.
async function shootBothThemes(driver, name, ids) {
  for (const theme of ['dark', 'light']) {
    await useTheme(driver, theme);
    for (const id of ids) {
      const ratio = await textContrast(driver, noticeText(id));
      check(ratio >= 4.5, `${theme}: the ${id} notice reads at ${ratio.toFixed(2)} : 1`);
    }
    await shot(driver, `${name}-${theme}`);
  }
  await useTheme(driver, 'dark');
}

async function dismiss(driver, id) {
  await click(driver, `${notice(id)} button`);
  await driver.wait(async () => (await driver.findElements(By.css(notice(id)))).length === 0, kStepMs,
                    `the ${id} notice stayed after Dismiss`);
}

async function shownIds(driver) {
  return driver.executeScript("return [...document.querySelectorAll('[data-notice]')].map((n) => n.dataset.notice)");
}

if (!refuseBind || !existsSync(refuseBind)) {
  console.error(`e2e: no library to refuse the binds at ${refuseBind}`);
  process.exit(1);
}

writeFileSync(refusing, '');
await runWindowTest(async (context) => {
  const dataDir = join(context.dataHome, 'dev.pelmar.app');
  let mounted = false;
  try {
    await runSteps(context.driver, {
      async endpointThatCannotBind() {
        const driver = context.driver;
        await rootKind(driver, 'main');
        await waitForText(driver, noticeText('room-endpoint'),
                          /^Agents on this computer can't join agent rooms in this run: the room endpoint could not start \(.+\)\. Restart Pelmar to try again\.$/,
                          'the room endpoint notice');
        check((await shownIds(driver)).length === 1, `notices: ${await shownIds(driver)}`);
        await shootBothThemes(driver, '01-endpoint', ['room-endpoint']);
        await dismiss(driver, 'room-endpoint');
        await shot(driver, '02-endpoint-dismissed');
      },
      async bridgeFileThatCantBeWrittenAgain() {
        rmSync(refusing);
        const driver = await context.restart();
        writeFileSync(refusing, '');
        await rootKind(driver, 'main');
        await find(driver, '.launcher-actions');
        check((await shownIds(driver)).length === 0, `notices with the endpoint up: ${await shownIds(driver)}`);
        try {
          execFileSync('mount', ['-t', 'tmpfs', '-o', 'ro,size=64k,mode=0700', 'tmpfs', dataDir], { stdio: 'pipe' });
        } catch (error) {
          if (strict) throw new Error(`mounting a read-only folder (needs root): ${error.message}`);
          console.log(`e2e: the bridge file that can't be written again is skipped: ${error.message}`);
          return;
        }
        try {
          await waitForText(driver, noticeText('bridge-file'),
                            new RegExp(`^Agents on this computer can't reach agent rooms: Pelmar could not write the bridge file ${join(dataDir, 'agent-bridge.json').replaceAll('.', '\\.')} again \\(Read-only file system\\)\\. Make the data folder writable; Pelmar keeps trying\\.$`),
                            'the bridge file notice');
          await shootBothThemes(driver, '02b-bridge-file', ['bridge-file']);
        } finally {
          execFileSync('umount', ['-l', dataDir]);
        }
      },
      async damagedRoomFileAndSettings() {
        mkdirSync(join(dataDir, 'rooms'), { recursive: true });
        writeFileSync(join(dataDir, 'rooms', 'PLM-ZZZ-ZZZ.json'), 'not an envelope');
        writeFileSync(join(dataDir, 'rooms', 'settings.json'), '{"enabled":tru');
        writeFileSync(join(dataDir, 'rooms', 'tombstones.json'), '["PLM-');
        const driver = await context.restart();
        await rootKind(driver, 'main');
        const room = await waitForText(driver, noticeText('room-file:PLM-ZZZ-ZZZ.json'),
                                       /^Agent room PLM-ZZZ-ZZZ can't be read \(.+\), so its chat no longer shows it\./,
                                       'the room file notice');
        check(room.includes(`Its file, ${join(dataDir, 'rooms', 'PLM-ZZZ-ZZZ.json')}, is left as it is`), room);
        const settings = await waitForText(driver, noticeText('room-settings'),
                                           /^The agent rooms settings file was damaged \(.+\), so agent rooms are off\./,
                                           'the rooms settings notice');
        const aside = readdirSync(join(dataDir, 'rooms')).find((name) => name.startsWith('settings.json.damaged-'));
        check(aside && settings.includes(`Its bytes are kept in ${join(dataDir, 'rooms', aside)}.`), settings);
        check(settings.endsWith('Turn rooms on again in Settings → AI agents.'), settings);
        const codes = await waitForText(driver, noticeText('room-tombstones'),
                                        /^The list of agent room codes given out before was damaged \(.+\), so a new list was started;/,
                                        'the tombstones notice');
        const codesAside = readdirSync(join(dataDir, 'rooms')).find((name) => name.startsWith('tombstones.json.damaged-'));
        check(codesAside && codes.includes(`its bytes are kept in ${join(dataDir, 'rooms', codesAside)}.`), codes);
        check(codes.endsWith("don't let agents keep the codes of rooms you deleted."), codes);
        await find(driver, notice('room-endpoint'));
        await shootBothThemes(driver, '03-room-files', ['room-file:PLM-ZZZ-ZZZ.json', 'room-settings', 'room-tombstones']);
        await dismiss(driver, 'room-settings');
        check(!(await shownIds(driver)).includes('room-settings'), 'the dismissed notice is back');
      },
      async detachedAssistantWindow() {
        const driver = context.driver;
        const ids = ['room-endpoint', 'room-file:PLM-ZZZ-ZZZ.json', 'room-tombstones'];
        await openAssistantOn(driver, 'notices-pg', 'Notices PG');
        const { mainHandle, other } = await detachAssistant(driver);
        for (const id of ids) await find(driver, notice(id));
        const shown = (await shownIds(driver)).sort();
        check(JSON.stringify(shown) === JSON.stringify([...ids].sort()), `notices: ${shown}`);
        // The theme is switched in the main window; the assistant window follows it.
        for (const theme of ['dark', 'light']) {
          await driver.switchTo().window(mainHandle);
          const current = await driver.executeScript('return document.documentElement.dataset.theme');
          if (current !== theme) await switchThemeTo(driver, theme);
          await driver.switchTo().window(other);
          await driver.wait(async () => (await driver.executeScript('return document.documentElement.dataset.theme')) === theme,
                            kStepMs, `the assistant window did not follow the ${theme} theme`);
          for (const id of ids) {
            const ratio = await textContrast(driver, noticeText(id));
            check(ratio >= 4.5, `${theme}: the ${id} notice reads at ${ratio.toFixed(2)} : 1 in the assistant window`);
          }
          await shot(driver, `04-assistant-window-${theme}`);
        }
        await dismiss(driver, 'room-tombstones');
        await driver.switchTo().window(mainHandle);
        await driver.wait(async () => !(await shownIds(driver)).includes('room-tombstones'), kStepMs,
                          'the notice dismissed in the assistant window stayed in the main window');
        await switchThemeTo(driver, 'dark');
        await shot(driver, '05-main-after-the-assistant-window-dismissed');
      },
      async readOnlyDataFolder() {
        try {
          execFileSync('mount', ['-t', 'tmpfs', '-o', 'ro,size=64k,mode=0700', 'tmpfs', dataDir], { stdio: 'pipe' });
          mounted = true;
        } catch (error) {
          if (strict) throw new Error(`mounting a read-only folder (needs root): ${error.message}`);
          console.log(`e2e: the read-only data folder is skipped: ${error.message}`);
          return;
        }
        const driver = await context.restart();
        await rootKind(driver, 'main');
        await waitForText(driver, noticeText('data-folder'),
                          /^Pelmar can't write to its data folder, .+ \(Read-only file system\)\. Nothing you change now is kept: saved connections, settings, history and agent rooms\. Make the folder writable, then restart Pelmar\.$/,
                          'the data folder notice');
        await find(driver, notice('room-endpoint'));
        await shootBothThemes(driver, '06-read-only', ['data-folder', 'room-endpoint']);
      },
    });
  } finally {
    if (mounted) execFileSync('umount', ['-l', dataDir]);
    rmSync(refusing, { force: true });
  }
}, { env: { LD_PRELOAD: refuseBind, PELMAR_E2E_REFUSE_BIND_WHILE: refusing } });
