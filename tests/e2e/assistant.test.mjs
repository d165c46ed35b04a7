// End-to-end check of the assistant panel and its settings in the real window, without a turn: the panel and its
// notice at 1280 × 800 and at its 320-pixel minimum, the Assistant and AI agents settings sections in the dark and
// the light theme, saved chats opened, renamed and deleted through the back end's own store, the latest chat
// reopened after a restart beside a saved chat made unreadable (kept aside, said once), and local storage holding only the program's keys and none of a chat's text. From the
// minimum width on, the panel stays 320 pixels wide and light, and nothing of it sticks out sideways.
//
//   node tests/e2e/assistant.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/assistant
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { By, Key } from 'selenium-webdriver';

import {
  check,
  checkPanelFits,
  click,
  detachAssistant,
  find,
  kStepMs,
  localStorageText,
  openSavedConnection,
  pgSql,
  postToHost,
  replaceSql,
  rootKind,
  runKeyUntil,
  runSteps,
  runWindowTest,
  setAssistantWidth,
  shot,
  sleep,
  switchThemeTo,
  testPostgres,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

const kPlanted = 'hunter2-planted-secret';
const pg = testPostgres();
const base = { color: 'gray', isProduction: false, ssh: null, engine: 'postgres', host: pg.host, port: Number(pg.port),
               username: pg.user };
const kProfiles = [
  { id: 'as-main', name: 'AS Main', database: scenarioDatabase() },
  { id: 'as-prod', name: 'AS Prod', database: scenarioDatabase(), color: 'red', isProduction: true, readOnly: true,
    mcpAccess: 'full' },
];

function conversation(id, title, text, updated) {
  return { id, connectionId: 'as-main', database: scenarioDatabase(), model: 'opus', title,
           turns: [{ id: `t-${id}`, key: 1, text, status: 'done', startedAt: updated, endedAt: updated + 1500,
                     blocks: [{ kind: 'text', id: 0, text: `Answer to ${title}` },
                              { kind: 'tool', id: 1, toolUseId: 'u1', name: 'run_query', input: null,
                                status: 'done', ui: null }] }] };
}

async function scenario(context) {
  let driver = context.driver;

  async function invoke(cmd, args) {
    const answer = await postToHost(driver, { kind: 'invoke', cmd, args });
    check(answer?.ok === true, `${cmd} answered ${JSON.stringify(answer)}`);
    return answer.value;
  }
  async function openSettingsSection(label) {
    const item = By.xpath(`//button[contains(@class,"nav-item") and normalize-space()="${label}"]`);
    await driver.wait(async () => (await driver.findElements(item)).length > 0, kStepMs, `the ${label} section`);
    await driver.findElement(item).click();
  }
  async function closeSettings() {
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => (await driver.findElements(By.css('.settings'))).length === 0, kStepMs,
                      'the settings stayed open');
  }
  const historyTitles = () => driver.executeScript(
    'return [...document.querySelectorAll("[data-test=ai-history-row] .ai-history-title")].map((e) => e.textContent.trim())');
  // The chips clip their labels, which WebKit's element text leaves out: read the text content.
  const chipLabels = () => driver.executeScript(
    'return [...document.querySelectorAll(".ai-composer [data-test=ai-context-chip]")].map((e) => e.textContent.trim())');
  async function openHistory() {
    await click(driver, '[data-action="ai-history"]');
    await find(driver, '[data-test="ai-history-menu"]');
  }

  const steps = {
    async openConnection() {
      await rootKind(driver, 'main');
      for (const profile of kProfiles)
        await invoke('save_connection', { config: { ...base, ...profile }, password: pg.password, sshSecret: null });
      pgSql('DROP TABLE IF EXISTS public.e2e_ai_notes; CREATE TABLE public.e2e_ai_notes (id int); ' +
            'INSERT INTO public.e2e_ai_notes VALUES (1), (2), (3)');
      await driver.navigate().refresh();
      await rootKind(driver, 'main');
      await openSavedConnection(driver, 'AS Main');
      await find(driver, '.strip-new');
    },
    async panelShowsTheCliNotice() {
      await click(driver, '[data-action="toggle-assistant"]');
      await find(driver, '[data-test="ai-panel"]');
      await waitForText(driver, '[data-test="ai-cli-notice"]', /Claude Code isn't installed/, 'the CLI notice');
      const composer = await find(driver, '[data-test="ai-composer"]');
      check(!(await composer.isEnabled()), 'the composer is enabled without the agent program');
      await shot(driver, '01-panel-cli-notice');
    },
    async panelAtItsMinimumWidth() {
      await setAssistantWidth(driver, 320);
      await checkPanelFits(driver, 'the notice at 320 px');
      // The header's buttons once squeezed a short name down to its first letters.
      const [needs, has] = await driver.executeScript(
        'const name = document.querySelector("[data-test=ai-panel] .ai-conn"); return [name.scrollWidth, name.clientWidth]');
      check(needs <= has, `the header shows ${has} of the name's ${needs} px at 320 px`);
      await shot(driver, '02-panel-320px');
    },
    async assistantSettings() {
      await click(driver, '[aria-label="Assistant settings"]');
      await waitForText(driver, '[data-test="cli-status"]', /Claude Code was not found\./, 'the status');
      const path = await find(driver, '[data-test="cli-path"]');
      await path.sendKeys('/opt/nowhere/claude', Key.TAB);
      await click(driver, '[data-model="sonnet"]');
      await (await driver.findElement(By.xpath('//div[@aria-label="Effort"]/button[normalize-space()="High"]'))).click();
      await waitForText(driver, '.assistant-settings', /Deeper analysis, slower/, 'the effort line');
      await click(driver, '[data-action="cli-check"]');
      await waitForText(driver, '[data-test="cli-status"]', /Check again/, 'the check');
      const stored = JSON.parse(await driver.executeScript('return localStorage.getItem("trelvane.assistant")'));
      check(stored.model === 'sonnet' && stored.effort === 'high' && stored.cliPath === '/opt/nowhere/claude',
            `stored assistant settings: ${JSON.stringify(stored)}`);
      await shot(driver, '03-settings-assistant');
      await closeSettings();
      await driver.wait(async () => /Sonnet · high · read-only/.test(await driver.executeScript(
        'return document.querySelector(".ai-model")?.textContent ?? ""')), kStepMs, 'the footer model');
    },
    async aiAgentsSection() {
      await click(driver, '[aria-label="Settings"]');
      await openSettingsSection('AI agents');
      await waitForText(driver, '[data-test="mcp-warning"]', /A production connection is exposed to AI agents: AS Prod \(read\)\./,
                        'the exposed-production warning');
      await waitForText(driver, '[data-conn="as-prod"]', /capped: read/, 'the capped mark');
      await waitForText(driver, '[data-test="mcp-snippet"]', /\S/, 'the snippet');
      await click(driver, '[data-action="mcp-copy"]');
      await waitForText(driver, '.toast-host', /Copied|Couldn't copy/, 'the copy toast');
      await shot(driver, '04-settings-ai-agents');
      const select = await find(driver, '[data-conn="as-prod"] select');
      await select.findElement(By.css('option[value="off"]')).click();
      await waitForText(driver, '.toast-host', /AS Prod: MCP access set to off/, 'the level toast');
      await driver.wait(async () => (await driver.findElements(By.css('[data-test="mcp-warning"]'))).length === 0,
                        kStepMs, 'the warning stayed');
      const listed = await invoke('list_connections', {});
      check(listed.find((item) => item.id === 'as-prod')?.mcpAccess === 'off', 'the level was not saved');
      await shot(driver, '05-settings-level-off');
      await closeSettings();
    },
    async settingsInTheLightTheme() {
      await switchThemeTo(driver, 'light');
      await click(driver, '[aria-label="Assistant settings"]');
      await waitForText(driver, '[data-test="cli-status"]', /Claude Code was not found\./, 'the status');
      await shot(driver, '05b-settings-assistant-light');
      await openSettingsSection('AI agents');
      await waitForText(driver, '[data-test="mcp-snippet"]', /\S/, 'the snippet');
      await shot(driver, '05c-settings-ai-agents-light');
      await closeSettings();
    },
    async savedChatsMenu() {
      const now = Date.now();
      await invoke('ai_save_conversation', { conversation: conversation('11111111-1111-4111-8111-111111111111', 'Older chat', 'first question', now - 60_000) });
      await invoke('ai_save_conversation', { conversation: conversation('22222222-2222-4222-8222-222222222222', 'Newest chat', `my password is ${kPlanted}`, now) });
      await openHistory();
      await driver.wait(async () => (await historyTitles()).length === 2, kStepMs, 'the two saved chats');
      check(JSON.stringify(await historyTitles()) === '["Newest chat","Older chat"]', `order: ${await historyTitles()}`);
      await checkPanelFits(driver, 'the saved chats at 320 px');
      await shot(driver, '06-saved-chats-menu');
      await driver.findElement(By.xpath('//div[@data-test="ai-history-row"][2]//button[contains(@class,"ai-history-open")]')).click();
      await waitForText(driver, '[data-test="ai-text"]', /Answer to Older chat/, 'the opened chat');
      await waitForText(driver, '[data-test="ai-tool"]', /Ran a query/, 'the tool card');
      await shot(driver, '07-opened-chat');
      await openHistory();
      await driver.findElement(By.xpath('//div[@data-test="ai-history-row"][2]//button[@aria-label="Rename"]')).click();
      const field = await find(driver, '[aria-label="Chat title"]');
      await driver.wait(async () => (await field.getAttribute('value')) === 'Older chat', kStepMs, 'the title field');
      await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).sendKeys('Renamed chat', Key.ENTER)
        .perform();
      await driver.wait(async () => (await historyTitles()).includes('Renamed chat'), kStepMs, 'the rename');
      await driver.findElement(By.xpath('//div[@data-test="ai-history-row"][2]//button[@aria-label="Delete"]')).click();
      await waitForText(driver, '.toast-host', /Chat deleted/, 'the delete toast');
      await driver.wait(async () => JSON.stringify(await historyTitles()) === '["Newest chat"]', kStepMs, 'the delete');
      await shot(driver, '08-after-delete');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await click(driver, '.ai-history-backdrop');
    },
  };
  await runSteps(driver, steps);
  // A saved chat emptied on disk (a crash, a full disk): the next start must not lose its name silently.
  const chats = join(context.dataHome, 'dev.pelmar.app', 'assistant', 'conversations', 'as-main');
  const emptied = join(chats, '33333333-3333-4333-8333-333333333333.json');
  writeFileSync(emptied, '');
  driver = await context.restart();

  const afterRestart = {
    async restartReopensTheLatestChat() {
      // The session reopens the connection; the panel was left open.
      await rootKind(driver, 'main');
      await find(driver, '[data-test="ai-panel"]');
      await waitForText(driver, '[data-test="ai-text"]', /Answer to Newest chat/, 'the reopened chat');
      await shot(driver, '09-reopened-after-restart');
    },
    async anUnreadableSavedChatIsKeptAsideAndSaidOnce() {
      await waitForText(driver, '[data-test="ai-persist-error"]',
                        /A saved chat couldn't be read; its bytes were kept in .*33333333-3333-4333-8333-333333333333\.json\.damaged-/,
                        'the kept-aside notice');
      const kept = readdirSync(chats).filter((name) => name.startsWith('33333333-3333-4333-8333-333333333333.json.damaged-'));
      check(kept.length === 1 && readFileSync(join(chats, kept[0]), 'utf8') === '', `kept aside: ${kept}`);
      await shot(driver, '09b-kept-aside-notice');
    },
    async localStorageHoldsNoChat() {
      await sleep(500);
      const text = await localStorageText(driver);
      const keys = text.split('\n').map((line) => line.split('=')[0]);
      check(keys.every((key) => key.startsWith('trelvane.')), `keys: ${keys.join(', ')}`);
      check(!text.includes(kPlanted), 'a chat message is in local storage');
      check(!text.includes(pg.password), 'the password is in local storage');
    },
    async askFromAQueryErrorAndAResult() {
      await click(driver, '.strip-new');
      await replaceSql(driver, 'select * from e2e_no_such_table');
      await runKeyUntil(driver, 'error', 'the failing query');
      await click(driver, '[data-action="ask-error"]');
      await driver.wait(async () => JSON.stringify(await chipLabels()) === '["Error 42P01"]', kStepMs, 'the error chip');
      await replaceSql(driver, 'select n from generate_series(1, 7) as n');
      await runKeyUntil(driver, 'done', 'the result query');
      await click(driver, '[data-action="ask-result"]');
      await driver.wait(async () => JSON.stringify(await chipLabels()) === '["Error 42P01","Result · 7 rows"]', kStepMs,
                        'the result chip');
      await click(driver, '[data-action="ask-result"]');
      await sleep(300);
      const chips = await chipLabels();
      check(chips.length === 2, `asking twice about the same result attached ${JSON.stringify(chips)}`);
      await shot(driver, '10-ask-chips');
    },
    async detachAndDockBack() {
      const { mainHandle, other } = await detachAssistant(driver);
      await waitForText(driver, '[data-test="ai-text"]', /Answer to Newest chat/, 'the chat in the assistant window');
      await driver.wait(async () => JSON.stringify(await chipLabels()) === '["Error 42P01","Result · 7 rows"]', kStepMs,
                        'the pending chips in the assistant window');
      await shot(driver, '11-assistant-window');
      // The assistant window's settings open in the main window, on the Assistant section.
      await click(driver, '[aria-label="Assistant settings"]');
      check((await driver.findElements(By.css('.settings'))).length === 0, 'the settings opened in the assistant window');
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await driver.findElements(By.css('[data-test="ai-panel"]'))).length === 0, kStepMs,
                        'the panel stayed in the main window');
      await waitForText(driver, '.nav-item[aria-current="page"]', /Assistant/, 'the settings in the main window');
      await shot(driver, '11b-settings-from-the-assistant-window');
      await closeSettings();
      await driver.switchTo().window(other);
      await click(driver, '[aria-label="Dock"]');
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 1, kStepMs, 'the window stayed');
      await driver.switchTo().window(mainHandle);
      await waitForText(driver, '[data-test="ai-text"]', /Answer to Newest chat/, 'the chat docked back');
      check(JSON.stringify(await chipLabels()) === '["Error 42P01","Result · 7 rows"]', 'the chips did not come back');
      await shot(driver, '12-docked-back');
    },
    async askAboutATable() {
      const row = await find(driver, '.table-row[data-table="public.e2e_ai_notes"]');
      await driver.actions().contextClick(row).perform();
      await click(driver, '[data-action="ask-table"]');
      await driver.wait(async () => (await chipLabels()).includes('Table public.e2e_ai_notes'), kStepMs, 'the table chip');
      await click(driver, '[data-action="explain"]');
      await click(driver, '[data-action="ask-plan"]');
      await driver.wait(async () => (await chipLabels()).includes('Query plan'), kStepMs, 'the plan chip');
      await checkPanelFits(driver, 'four chips at 320 px');
      await shot(driver, '13-table-and-plan-chips');
      await click(driver, '.table-row[data-table="public.e2e_ai_notes"]');
      await click(driver, '.data-grid tr[data-row="1"] td[data-column="id"]');
      await click(driver, '[data-action="ask-rows"]');
      await driver.wait(async () => (await chipLabels()).includes('1 row · public.e2e_ai_notes'), kStepMs,
                        'the selected-rows chip');
    },
    async blockedConnectionSaysSo() {
      await click(driver, '[aria-label="Settings"]');
      await openSettingsSection('AI agents');
      const select = await find(driver, '[data-conn="as-main"] select');
      await select.findElement(By.css('option[value="off"]')).click();
      await waitForText(driver, '.toast-host', /AS Main: MCP access set to off/, 'the level toast');
      await closeSettings();
      await waitForText(driver, '[data-test="ai-blocked"]', /AI access is off for “AS Main”\. Turn it on under Settings → AI agents/,
                        'the block message');
      await checkPanelFits(driver, 'the block message at 320 px');
      await shot(driver, '14-blocked-connection');
    },
  };
  await runSteps(driver, afterRestart);
}

await runWindowTest(scenario);
