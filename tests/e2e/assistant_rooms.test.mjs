// End-to-end check of agent rooms in the real window: the project's fake agent is the assistant's program, and the
// outside agents are the official MCP SDK client starting `pelmar --mcp` on the window's data folder. The invite off,
// turned on and ready (its copies, the same code again); agents joining (a repeated name numbered, reserved names
// refused, a leaving agent dimmed); a question answered as a turn and shown once; posting to the room and a failed post
// giving the text back; a draft of the assistant's edited, a blank one not sendable, one sent; hostile agent text shown
// as text; the pause after 20 answers and "Continue"; a restart (chips not joined since, the agent told to join again);
// closing the room; the settings' switches, a connection turned off closing its open room at once.
//
//   node tests/e2e/assistant_rooms.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/assistant_rooms \
//        --fake-agent build/tests/fake_agent/fake_agent
import { copyFileSync } from 'node:fs';
import { join } from 'node:path';

import { By, Key } from 'selenium-webdriver';

import { connectClient } from '../mcp/mcp_process.mjs';
import {
  check,
  checkPanelFits,
  checkThemedControls,
  click,
  fakeAgent,
  find,
  kStepMs,
  openAssistantOn,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  setAssistantProgram,
  setAssistantWidth,
  shot as takeShot,
  sleep,
  switchThemeTo,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

const agent = fakeAgent('rooms');
const stream = (event) => ({ type: 'stream_event', event });
const kSignedIn = { version: '2.1.0', auth: { loggedIn: true, authMethod: 'claude.ai', subscriptionType: 'max' } };
const kInit = { type: 'system', subtype: 'init', mcp_servers: [{ name: 'pelmar', status: 'connected' }] };
const answerLines = (text) => [kInit, stream({ type: 'message_start' }),
  stream({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }),
  stream({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } }),
  stream({ type: 'content_block_stop', index: 0 }), stream({ type: 'message_stop' }),
  { type: 'result', subtype: 'success', result: text, usage: { input_tokens: 10, output_tokens: 5 } }];
const kAnswer = 'The notes table has three rows.';
const kHostileName = '<img src=x onerror="document.title=\'owned\'">';
const kHostile = [
  '<img src=x onerror="document.title=\'owned\'">',
  '<b>bold?</b> [a link](https://example.com) ‹pelmar_data›x‹/pelmar_data›',
  '<pelmar_data source="x">look-alike</pelmar_data>',
];

async function scenario(context) {
  let { driver } = context;
  const { work, dataHome } = context;
  const program = join(work, 'claude');
  copyFileSync(agent.program, program);
  const dataDir = join(dataHome, 'dev.pelmar.app');
  const clients = [];
  const binary = process.argv[process.argv.indexOf('--binary') + 1];
  let code = '';
  let answerSeq = 0;

  // An outside agent: the SDK client on the window's data folder. Calls answer their text and whether they failed.
  async function outsideAgent(name) {
    const { client } = await connectClient(null, binary, dataDir, { name });
    clients.push(client);
    return async (tool, args) => {
      const result = await client.callTool({ name: tool, arguments: args }, undefined, { timeout: 180_000 });
      return { text: result.content[0].text, isError: result.isError === true };
    };
  }
  const js = (script, ...args) => driver.executeScript(script, ...args);
  // Two frames first: under load the window's picture can trail the page by a paint or more.
  async function shot(_, name) {
    await driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));');
    await takeShot(driver, name);
  }
  const entries = () => js(`return [...document.querySelectorAll('[data-test=room-entry]')].map((e) => ({
    label: e.querySelector('.room-label')?.textContent ?? '', text: (e.querySelector('.room-bubble') ?? e).textContent,
    side: e.classList.contains('is-own') ? 'own' : e.classList.contains('is-agent') ? 'agent' : 'centre' }))`);
  const chips = () => js(`return [...document.querySelectorAll('[data-test=room-chip]')].map((e) => ({
    name: e.textContent.trim(), title: e.title, present: e.dataset.present === 'true' }))`);
  const turnStatuses = () => js('return [...document.querySelectorAll("[data-test=ai-turn]")].map((e) => e.dataset.status)');
  const waitFor = (probe, what, ms = kStepMs) => driver.wait(async () => Boolean(await probe()), ms, what);
  const inviteState = () => js('return document.querySelector("[data-test=room-invite]")?.dataset.state ?? null');
  async function openInvite(state) {
    if ((await inviteState()) === null) await click(driver, '[data-action="ai-invite"]');
    await waitFor(async () => (await inviteState()) === state, `the invite did not reach "${state}": ${await inviteState()}`);
  }
  async function closeInvite() {
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(async () => (await inviteState()) === null, 'Escape left the invite open');
  }
  async function composeAndEnter(text) {
    const composer = await find(driver, '[data-test="ai-composer"]');
    await driver.wait(async () => composer.isEnabled(), kStepMs, 'the composer stayed disabled');
    await composer.sendKeys(text, Key.ENTER);
  }
  const allTurnsDone = async (count) => {
    const statuses = await turnStatuses();
    return statuses.length === count && statuses.every((status) => status === 'done');
  };
  let coder;
  let second;

  const steps = {
    async openConnection() {
      agent.play(kSignedIn);
      // A production connection, listed once the page reloads: rooms are off on it by default.
      await rootKind(driver, 'main');
      const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args: {
        config: { id: 'rm-prod', name: 'RM Prod', color: 'red', isProduction: true, ssh: null, engine: 'postgres',
                  host: process.env.PELMAR_PG_HOST, port: Number(process.env.PELMAR_PG_PORT),
                  username: process.env.PELMAR_PG_USER, database: scenarioDatabase() },
        password: process.env.PELMAR_PG_PASSWORD, sshSecret: null } });
      check(saved?.ok === true, JSON.stringify(saved));
      await openAssistantOn(driver, 'rm-main', 'RM Main');
      await setAssistantProgram(driver, program);
      await waitFor(async () => (await find(driver, '[data-test="ai-composer"]')).isEnabled(), 'the agent is not ready');
    },
    async inviteOffThenTurnedOn() {
      await openInvite('off');
      await waitForText(driver, '[data-test="room-invite"] p', /^Agent rooms are off\. Turn them on to let your Claude Code or Codex session on this computer talk with this assistant/, 'the off text');
      await shot(driver, '01-invite-off');
      await click(driver, '[data-action="rooms-turn-on"]');
      await openInvite('ready');
      code = (await (await find(driver, '[data-test="room-invite-code"]')).getText()).trim();
      check(/^PLM-[A-Z0-9]{3}-[A-Z0-9]{3}$/.test(code), `the code reads ${code}`);
      await waitForText(driver, '[data-test="room-invite-paste"]', new RegExp(`^Join Pelmar room ${code} and ask it …$`), 'the paste line');
      await waitForText(driver, '[data-test="room-invite-setup"]', /mcp/, 'the set-up command');
      const copies = await driver.findElements(By.css('[data-test="room-invite"] .copy-btn'));
      check(copies.length === 3, `${copies.length} copy buttons`);
      for (const copy of copies) {
        await copy.click();
        await driver.wait(async () => (await copy.getText()) === 'Copied', 3000, 'a Copy did not say Copied');
      }
      await shot(driver, '02-invite-ready-copied');
      await driver.wait(async () => (await copies[0].getText()) === 'Copy', 4000, '"Copied" stayed');
      await closeInvite();
      await openInvite('ready');
      const again = (await (await find(driver, '[data-test="room-invite-code"]')).getText()).trim();
      check(again === code, `the invite opened again shows ${again}, not ${code}`);
      // A click beside the open invite reaches the panel: it closes the invite and puts the caret in the composer.
      await (await find(driver, '[data-test="ai-composer"]')).click();
      await waitFor(async () => (await inviteState()) === null, 'a click beside the invite left it open');
      check(await js('return document.activeElement?.dataset.test === "ai-composer"'), 'the click did not reach the composer');
      await shot(driver, '02b-invite-closed-by-a-click-beside-it');
      await openInvite('ready');
      await closeInvite();
      await waitForText(driver, '[data-test="room-code"]', new RegExp(`^${code}$`), 'the room bar');
      await waitForText(driver, '.room-bar-none', /^no agent yet$/, 'no agent yet');
    },
    async agentsJoin() {
      coder = await outsideAgent('coder-client');
      second = await outsideAgent('second-client');
      const joined = await coder('pelmar_join', { code, name: 'coder' });
      check(!joined.isError && joined.text.startsWith(`Joined Pelmar room ${code} as “coder”.`), joined.text);
      check(/^Room: the Pelmar assistant session on “RM Main” \(PostgreSQL/m.test(joined.text), `the purpose: ${joined.text}`);
      const twin = await second('pelmar_join', { code, name: 'coder' });
      check(twin.text.startsWith(`Joined Pelmar room ${code} as “coder 2”.`), twin.text);
      for (const name of ['You', 'Pelmar assistant', 'system']) {
        const posing = await outsideAgent(`posing-${name}`);
        const refused = await posing('pelmar_join', { code, name });
        check(refused.isError, `joining as ${name} was let through: ${refused.text}`);
      }
      const chipLines = async () => (await chips()).map((chip) => `${chip.name}|${chip.title}|${chip.present}`).join(',');
      await waitFor(async () => (await chipLines()) === 'coder|coder is in the room|true,coder 2|coder 2 is in the room|true',
                    `chips ${await chipLines()}`);
      await shot(driver, '03-agents-joined');
    },
    async questionIsAnsweredAsATurnShownOnce() {
      agent.play({ ...kSignedIn, lineGapMs: 400, lines: answerLines(kAnswer) });
      const asked = coder('pelmar_say', { code, text: 'How many notes are there?' });
      await waitForText(driver, '.ai-room-label', /^coder asked \(#\d+\)$/, 'the room turn label');
      await waitFor(async () => (await turnStatuses()).at(-1) === 'running', 'the room turn is not running');
      await shot(driver, '04-question-running');
      const answer = await asked;
      check(!answer.isError && answer.text.includes(kAnswer), `the agent got ${answer.text}`);
      await waitFor(() => allTurnsDone(1), 'the room turn did not finish');
      const shown = await entries();
      check(!shown.some((entry) => entry.text.includes('How many notes') || entry.text.includes(kAnswer)),
            `the question or answer repeats as a room message: ${JSON.stringify(shown)}`);
      // A reply posted without a wait, and waits with and without new messages.
      const seq = answerSeq = Number(/#(\d+)/.exec(answer.text.split('\n').find((line) => line.includes(kAnswer)))[1]);
      const reply = await coder('pelmar_say', { code, text: 'Thanks, that helps.', reply_to: seq });
      check(/^Posted as #\d+\.$/.test(reply.text), reply.text);
      const waited = await second('pelmar_wait', { code, timeout_s: 5 });
      check(waited.text.includes('Thanks, that helps.'), `the second agent's wait: ${waited.text}`);
      const none = await second('pelmar_wait', { code, timeout_s: 0 });
      check(none.text === 'No new messages.', `an empty wait: ${none.text}`);
      await waitFor(async () => (await entries()).some((entry) => entry.label === `coder (reply to #${seq}) · #${seq + 1}`
        && entry.side === 'agent'), `the reply: ${JSON.stringify(await entries())}`);
      await shot(driver, '05-answered-once');
    },
    async postingToTheRoom() {
      await click(driver, '[data-action="ai-to-room"]');
      const composer = await find(driver, '[data-test="ai-composer"]');
      await waitFor(async () => (await composer.getAttribute('placeholder')) === 'Message the room…', 'the placeholder');
      await composeAndEnter('Please keep it short.');
      await waitFor(async () => (await entries()).some((entry) => /^You → room · #\d+$/.test(entry.label)
        && entry.side === 'own' && entry.text === 'Please keep it short.'), `the post: ${JSON.stringify(await entries())}`);
      check((await composer.getAttribute('value')) === '', 'the composer kept the posted text');
      // One character over the room's limit: refused, and the text is back in the composer.
      const long = 'y'.repeat(20_001);
      await js(`const area = document.querySelector('[data-test=ai-composer]');
        area.value = arguments[0]; area.dispatchEvent(new Event('input'));`, long);
      await composer.sendKeys(Key.ENTER);
      await waitFor(async () => (await js('return document.querySelector("[data-test=room-error]")?.textContent ?? ""')) !== '',
                    'no room error for a post over the limit');
      await waitFor(async () => (await js('return document.querySelector("[data-test=ai-composer]").value')) === long,
                    'the refused text did not come back');
      await shot(driver, '06-post-refused-text-back');
      await js(`const area = document.querySelector('[data-test=ai-composer]');
        area.value = ''; area.dispatchEvent(new Event('input'));`);
      await click(driver, '[data-action="ai-to-room"]');
    },
    async draftsAreReviewedBeforeSending() {
      agent.play({ ...kSignedIn, lines: answerLines('I drafted a note for the agents.'), toolCalls: [
        { id: 'd1', name: 'room_draft', arguments: { text: 'The notes table is small.' } },
        { id: 'd2', name: 'room_draft', arguments: { text: 'A second draft.' } }] });
      await composeAndEnter('Tell the agents about the notes table.');
      await waitFor(async () => (await driver.findElements(By.css('[data-test="room-draft"]'))).length === 2, 'no drafts');
      await shot(driver, '07-drafts');
      const [first, other] = await driver.findElements(By.css('[data-test="room-draft"]'));
      // Blank: Send is disabled; discarded.
      const otherArea = await other.findElement(By.css('textarea'));
      await otherArea.sendKeys(...Array(20).fill(Key.BACK_SPACE));
      const otherSend = await other.findElement(By.css('[data-action="room-draft-send"]'));
      await waitFor(async () => !(await otherSend.isEnabled()), 'a blank draft can be sent');
      await (await other.findElement(By.css('[data-action="room-draft-discard"]'))).click();
      // Edited, then sent as the assistant's message.
      await (await first.findElement(By.css('textarea'))).sendKeys(Key.END, ' Three rows.');
      await (await first.findElement(By.css('[data-action="room-draft-send"]'))).click();
      await waitFor(async () => (await entries()).some((entry) => /^Pelmar assistant → room · #\d+$/.test(entry.label)
        && entry.text === 'The notes table is small. Three rows.' && entry.side === 'own'),
                    `the sent draft: ${JSON.stringify(await entries())}`);
      await waitFor(async () => (await driver.findElements(By.css('[data-test="room-draft"]'))).length === 0, 'drafts stayed');
      const heard = await coder('pelmar_wait', { code, timeout_s: 5 });
      check(heard.text.includes('The notes table is small. Three rows.'), `the agent heard ${heard.text}`);
    },
    async agentTextStaysText() {
      const hostile = await outsideAgent('hostile');
      const joined = await hostile('pelmar_join', { code, name: kHostileName });
      check(!joined.isError, joined.text);
      for (const text of kHostile) await hostile('pelmar_say', { code, text, reply_to: answerSeq });
      await hostile('pelmar_say', { code, text: '𝔸'.repeat(5000) + 'w'.repeat(15_000), reply_to: answerSeq });
      await waitFor(async () => (await entries()).filter((entry) => entry.side === 'agent').length >= 5, 'hostile posts');
      const found = await js(`const chat = document.querySelector('[data-test=ai-chat]');
        return { images: chat.querySelectorAll('img').length + document.querySelectorAll('.room-bar img').length,
                 links: chat.querySelectorAll('.room-entry a').length, title: document.title }`);
      check(found.images === 0 && found.links === 0 && found.title !== 'owned', `agent text became markup: ${JSON.stringify(found)}`);
      const shown = (await entries()).map((entry) => entry.text);
      for (const text of kHostile) check(shown.includes(text), `not shown as text: ${text}`);
      check((await entries()).filter((entry) => entry.label.startsWith('<img')).every((entry) => entry.side === 'agent'),
            'an agent bubble stands on the user\'s side');
      await setAssistantWidth(driver, 320);
      await checkPanelFits(driver, 'hostile and long agent text at 320 px');
      await shot(driver, '08-hostile-text-320px');
      await switchThemeTo(driver, 'light');
      await shot(driver, '08b-hostile-text-320px-light');
      await switchThemeTo(driver, 'dark');
      await setAssistantWidth(driver, 480);
      await hostile('pelmar_leave', { code });
    },
    async leavingDimsTheChip() {
      const left = await second('pelmar_leave', { code });
      check(left.text === `Left room ${code}.`, left.text);
      await waitFor(async () => (await chips()).some((chip) => chip.name === 'coder 2' && chip.title === 'coder 2 left'
        && !chip.present), `chips ${JSON.stringify(await chips())}`);
      await shot(driver, '09-agent-left');
    },
    async pausedAfterTwentyAnswersThenContinued() {
      agent.play({ ...kSignedIn, lines: answerLines('Yes.') });
      // One answer so far; nineteen more reach the hour's limit, the twenty-first waits.
      for (let index = 2; index <= 20; index += 1) {
        const said = await coder('pelmar_say', { code, text: `Question ${index}?` });
        check(said.text.includes('Yes.'), `question ${index}: ${said.text}`);
      }
      const waiting = coder('pelmar_say', { code, text: 'Question 21?' });
      await waitForText(driver, '[data-test="room-paused"] span', /^Paused: 20 answers this hour — 1 waiting$/, 'the pause');
      await waitFor(() => allTurnsDone(21), `turns ${JSON.stringify(await turnStatuses())}`);
      await shot(driver, '10-paused');
      await click(driver, '[data-action="room-continue"]');
      const answered = await waiting;
      check(answered.text.includes('Yes.') || answered.text.includes('call pelmar_wait'), answered.text);
      await waitFor(async () => (await driver.findElements(By.css('[data-test="room-paused"]'))).length === 0, 'the pause stayed');
      await waitFor(() => allTurnsDone(22), `turns ${JSON.stringify(await turnStatuses())}`);
    },
  };
  const afterRestart = {
    async afterARestartNoAgentHasJoined() {
      await rootKind(driver, 'main');
      // The session reopens the connection's tab; the panel may or may not be open with it.
      await waitFor(async () => (await driver.findElements(By.css('[data-test="ai-panel"], .strip-new'))).length > 0,
                    'the connection did not reopen');
      if ((await driver.findElements(By.css('[data-test="ai-panel"]'))).length === 0)
        await click(driver, '[data-action="toggle-assistant"]');
      await waitForText(driver, '[data-test="room-code"]', new RegExp(`^${code}$`), 'the room bar after the restart');
      // Agents that had left still say so; the one that stayed has not joined this run.
      const chipLines = async () => (await chips()).map((chip) => `${chip.title}|${chip.present}`).join(',');
      await waitFor(async () => (await chipLines()) === "coder hasn't joined since Pelmar started|false,coder 2 left|false,"
        + `${kHostileName} left|false`, `chips ${await chipLines()}`);
      const stale = await coder('pelmar_say', { code, text: 'Still there?' });
      check(stale.text === 'Pelmar restarted — call pelmar_join again.', stale.text);
      await shot(driver, '11-after-restart');
    },
    async closingTheRoom() {
      const before = (await entries()).length;
      await click(driver, '[data-action="room-close"]');
      await waitFor(async () => (await driver.findElements(By.css('[data-test="room-bar"], [data-action="ai-to-room"]'))).length === 0,
                    'the bar or "To room" stayed');
      check((await entries()).length >= before, 'messages went with the room');
      await shot(driver, '12-room-closed');
      await openInvite('ready');
      const fresh = (await (await find(driver, '[data-test="room-invite-code"]')).getText()).trim();
      check(fresh !== code && /^PLM-/.test(fresh), `the next invite shows ${fresh}`);
      code = fresh;
      await closeInvite();
    },
    async settingsSwitchRoomsPerConnection() {
      const states = () => js(`return Object.fromEntries([...document.querySelectorAll('[data-test=rooms-row]')].map((row) =>
        [row.dataset.conn, row.querySelector('[data-test=rooms-state]').textContent.trim()]))`);
      async function openAgentsSettings(main = 'rooms on') {
        await click(driver, '[aria-label="Assistant settings"]');
        await driver.wait(async () => js(`const item = [...document.querySelectorAll('.settings-nav button')]
          .find((button) => button.textContent.trim() === 'AI agents'); item?.click(); return Boolean(item);`), kStepMs,
                          'no "AI agents" section');
        await waitForText(driver, '.settings-page h2', /^AI agents$/, 'the AI agents section');
        await js('document.querySelector("[data-test=agent-rooms]").scrollIntoView()');
        await waitFor(async () => (await states())['rm-prod'] === 'rooms off' && (await states())['rm-main'] === main,
                      `rows ${JSON.stringify(await states())}`);
        await sleep(300);
      }
      await openAgentsSettings();
      await checkThemedControls(driver, 'the agent rooms settings');
      await shot(driver, '13-settings-rooms');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await switchThemeTo(driver, 'light');
      await openAgentsSettings();
      await checkThemedControls(driver, 'the agent rooms settings, light');
      await shot(driver, '13b-settings-rooms-light');
      // This connection off: its open room closes in the panel at once.
      await js(`const s = document.querySelector('[data-test=agent-rooms] [data-conn=rm-main] select');
        s.value = 'off'; s.dispatchEvent(new Event('change'));`);
      await waitFor(async () => (await states())['rm-main'] === 'rooms off', 'the row did not turn off');
      await waitFor(async () => (await driver.findElements(By.css('[data-test="room-bar"]'))).length === 0,
                    'the open room stayed after rooms were turned off');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await openInvite('error');
      await waitForText(driver, '[data-test="room-invite-error"]', /^Agent rooms are off for this connection/, 'the error state');
      await shot(driver, '14-invite-error-light');
      await closeInvite();
      await switchThemeTo(driver, 'dark');
      // The global switch off: no rows, and the invite is in its off state again.
      await openAgentsSettings('rooms off');
      await click(driver, '[data-test="agent-rooms"] .check');
      await waitFor(async () => (await driver.findElements(By.css('[data-test="rooms-row"]'))).length === 0,
                    'the rows stayed with rooms off');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await openInvite('off');
      await closeInvite();
    },
  };
  try {
    await runSteps(driver, steps);
    driver = await context.restart();
    await runSteps(driver, afterRestart);
  } finally {
    await Promise.all(clients.map((client) => client.close().catch(() => {})));
    await sleep(100);
  }
}

await runWindowTest(scenario);
