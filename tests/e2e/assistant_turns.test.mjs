// End-to-end check of the assistant's turns in the real window, on the project's fake agent program set as the
// assistant's program in the settings: the notice of each agent status the panel shows, an answer and its reasoning
// painted while they stream, Stop (the turn ends stopped and the agent's whole process group is gone), an error
// turn and its Retry; the ask-selection key in a query editor, and SQL from the assistant window landing in the main
// window's editor, or the main window saying the tab is gone; detaching refused while an answer runs, and closing the
// assistant window mid-answer stopping it and docking the chat back; Ask from the sessions, top queries and server
// views, and from a tab window, which reaches the assistant of its main window; New chat keeping the old one saved;
// files pasted, dropped and picked with their limits' messages; blocked connections sending the agent nothing; the
// empty chat's caption on adding a connection for comparison. A notice and an answer with its reasoning are shot at
// the panel's 320-pixel minimum too, and from the tab window on every step runs there (the saved chats, a message's
// chips and files, the blocked connections' messages): nothing of the panel may stick out sideways. The notice, the
// answer and the files are shot in the light theme as well.
//
//   node tests/e2e/assistant_turns.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/assistant_turns \
//        --fake-agent build/tests/fake_agent/fake_agent
import { copyFileSync, existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { By, Key } from 'selenium-webdriver';

import {
  check,
  checkPanelFits,
  click,
  detachAssistant,
  fakeAgent,
  find,
  kStepMs,
  openAssistantOn,
  pageText,
  pgSql,
  postToHost,
  replaceSql,
  rootKind,
  replaceEditorText,
  runSteps,
  runWindowTest,
  setAssistantProgram,
  setAssistantWidth,
  shot,
  sleep,
  switchThemeTo,
  typeInto,
  waitForText,
  scenarioDatabase,
} from './harness.mjs';

// The sessions read of the activity view opens a session of its own and asks the server for every other one.
const kSessionsReadMs = 3 * kStepMs;

const agent = fakeAgent('e2e');
const play = agent.play;

const stream = (event) => ({ type: 'stream_event', event });
const kInit = { type: 'system', subtype: 'init', mcp_servers: [{ name: 'pelmar', status: 'connected' }] };
const kSignedIn = { version: '2.1.0', auth: { loggedIn: true, authMethod: 'claude.ai', subscriptionType: 'max' } };
// An answer that stops after its first words and hangs, with a child process in the agent's group.
const hangingAnswer = (words) => [kInit, stream({ type: 'message_start' }),
  stream({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }),
  stream({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: words } })];
const kThought = 'The notes table has three rows; counting them is enough.';
const kAnswerWords = ['There ', 'are ', 'three ', 'notes: ', 'ids ', '1, ', '2 ', 'and ', '3. ', 'Each ', 'row ',
                      'holds ', 'only ', 'its ', 'id, ', 'so ', 'there ', 'is ', 'nothing ', 'else ', 'to ', 'sum.'];

function answerLines(words, thought) {
  const lines = [kInit, stream({ type: 'message_start' })];
  let index = 0;
  if (thought) {
    lines.push(stream({ type: 'content_block_start', index, content_block: { type: 'thinking' } }),
               stream({ type: 'content_block_delta', index, delta: { type: 'thinking_delta', thinking: thought } }),
               stream({ type: 'content_block_stop', index }));
    index += 1;
  }
  lines.push(stream({ type: 'content_block_start', index, content_block: { type: 'text' } }));
  for (const text of words)
    lines.push(stream({ type: 'content_block_delta', index, delta: { type: 'text_delta', text } }));
  lines.push(stream({ type: 'content_block_stop', index }), stream({ type: 'message_stop' }),
             { type: 'result', subtype: 'success', result: words.join(''),
               usage: { input_tokens: 1234, output_tokens: 87, cache_read_input_tokens: 0 } });
  return lines;
}

// The agent, the child it started and the program's guard, which joins the group to end it with the program.
const kAgentGroupSize = 3;

// Processes of a group that are not zombies, from /proc.
function livingInGroup(group) {
  let living = 0;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    const [state, , processGroup] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(processGroup) === group && state !== 'Z') living += 1;
  }
  return living;
}

const pgConfig = { color: 'gray', isProduction: false, ssh: null, engine: 'postgres', host: process.env.PELMAR_PG_HOST,
                   port: Number(process.env.PELMAR_PG_PORT), username: process.env.PELMAR_PG_USER,
                   database: scenarioDatabase() };
const kBlocked = [
  { name: 'AI access off', config: { id: 'at-off', name: 'AT Off', mcpAccess: 'off' },
    message: /^AI access is off for “AT Off”\. Turn it on under Settings → AI agents to use the assistant here\.$/ },
  { name: 'production not allowed', config: { id: 'at-prod', name: 'AT Prod', color: 'red', isProduction: true },
    message: /^“AT Prod” is a production connection\. The assistant only reads, but its queries still run on the server — allow it on this connection \(edit the connection → Assistant\) if that's OK\.$/ },
];

async function scenario(context) {
  const { driver, work } = context;
  // The probe keeps what a program file accepts, so each option list gets a copy of its own.
  const agentCopy = (name) => {
    const path = join(work, name);
    copyFileSync(agent.program, path);
    return path;
  };
  const record = join(work, 'agent-record.jsonl');

  const turnStatuses = () => driver.executeScript(
    'return [...document.querySelectorAll("[data-test=ai-turn]")].map((e) => e.dataset.status)');
  const lastTurn = async () => (await driver.findElements(By.css('[data-test="ai-turn"]'))).at(-1);
  // The answer's text as rendered (Markdown paragraphs end in a line break), without its outer white space.
  const lastAnswer = async () => (await driver.executeScript(
    'return [...document.querySelectorAll("[data-test=ai-turn]")].at(-1)?.querySelector("[data-test=ai-text]")' +
    '?.textContent ?? ""')).trim();
  async function ask(text) {
    const composer = await find(driver, '[data-test="ai-composer"]');
    await driver.wait(async () => composer.isEnabled(), kStepMs, 'the composer stayed disabled');
    await composer.sendKeys(text, Key.ENTER);
  }
  // The chips clip their labels, which WebKit's element text leaves out: read the text content.
  const chipLabels = () => driver.executeScript(
    'return [...document.querySelectorAll(".ai-composer [data-test=ai-context-chip]")].map((e) => e.textContent.trim())');
  // The runs the fake agent recorded, oldest first.
  const runs = () => (existsSync(record) ? readFileSync(record, 'utf8').trim().split('\n').filter(Boolean)
    .map((line) => JSON.parse(line)) : []);
  const lastRun = () => runs().at(-1);
  const historyTitles = () => driver.executeScript(
    'return [...document.querySelectorAll("[data-test=ai-history-row] .ai-history-title")].map((e) => e.textContent.trim())');
  const fileChips = () => driver.executeScript(
    'return [...document.querySelectorAll(".ai-composer [data-test=ai-file-chip] .ai-chip-label")]' +
    '.map((e) => e.textContent.trim())');
  const fileError = () => driver.executeScript(
    'return document.querySelector("[data-test=ai-file-error]")?.textContent.trim() ?? ""');
  // Files made in the page ({name, type, png: size} | {name, type, utf16: text} | {name, type, text}) and handed to
  // the panel as a paste into the composer, or as a drag over the panel and its drop.
  const handFiles = (how, wanted) => driver.executeScript(`
    const [how, wanted] = arguments;
    const bytesOf = (made) => {
      if (made.png !== undefined) {
        const bytes = new Uint8Array(made.png);
        bytes.set([137, 80, 78, 71, 13, 10, 26, 10]);
        return bytes;
      }
      if (made.utf16 !== undefined) {
        const bytes = new Uint8Array(2 + 2 * made.utf16.length);
        bytes.set([0xff, 0xfe]);
        for (let i = 0; i < made.utf16.length; ++i) bytes[2 + 2 * i] = made.utf16.charCodeAt(i);
        return bytes;
      }
      return new TextEncoder().encode(made.text);
    };
    const transfer = new DataTransfer();
    for (const made of wanted) transfer.items.add(new File([bytesOf(made)], made.name, { type: made.type }));
    const carrying = (event) => {
      if (!event.clipboardData && !event.dataTransfer)
        Object.defineProperty(event, how === 'paste' ? 'clipboardData' : 'dataTransfer', { value: transfer });
      return event;
    };
    const init = { bubbles: true, cancelable: true, clipboardData: transfer, dataTransfer: transfer };
    if (how === 'paste') {
      document.querySelector('[data-test="ai-composer"]').dispatchEvent(carrying(new ClipboardEvent('paste', init)));
      return;
    }
    const drag = (type) => carrying(typeof DragEvent === 'function' ? new DragEvent(type, init) : new MouseEvent(type, init));
    const panel = document.querySelector('[data-test="ai-panel"]');
    panel.dispatchEvent(drag('dragover'));
    if (how === 'drop') panel.dispatchEvent(drag('drop'));`, how, wanted);
  // Other connections' tabs stay in the page, hidden: the shown one of several.
  const clickShown = (css) => driver.wait(async () => driver.executeScript(`
    const shown = [...document.querySelectorAll(arguments[0])].find((element) => element.offsetParent !== null);
    if (shown && !shown.disabled) shown.click();
    return Boolean(shown && !shown.disabled);`, css), kStepMs, `no ${css} is shown`);
  async function waitForStatuses(expected, what) {
    await driver.wait(async () => JSON.stringify(await turnStatuses()) === JSON.stringify(expected), kStepMs,
                      `${what}: turns ${JSON.stringify(await turnStatuses())}`);
  }

  const steps = {
    async openConnection() {
      // The top-queries view reads the statement statistics.
      pgSql('CREATE EXTENSION IF NOT EXISTS pg_stat_statements');
      // The two connections the assistant is blocked on, listed once the page reloads.
      for (const config of kBlocked.map((item) => item.config)) {
        const saved = await postToHost(driver, { kind: 'invoke', cmd: 'save_connection', args: {
          config: { ...pgConfig, ...config }, password: process.env.PELMAR_PG_PASSWORD, sshSecret: null } });
        check(saved?.ok === true, `save_connection answered ${JSON.stringify(saved)}`);
      }
      await openAssistantOn(driver, 'at-main', 'AT Main');
    },
    async eachAgentStatusHasItsNotice() {
      const cases = [
        { name: 'not found', path: join(work, 'no-such-claude'), scenario: kSignedIn,
          notice: /^Claude Code isn't installed \(or isn't where Pelmar looks\)\. The assistant runs on your Claude Code sign-in\.$/ },
        { name: 'not signed in', path: agentCopy('claude-signed-out'),
          scenario: { version: '2.1.0', auth: { loggedIn: false } },
          notice: /^Claude Code isn't signed in\. Open a terminal, run claude, and sign in with \/login\.$/ },
        { name: 'too old', path: agentCopy('claude-old'), scenario: { ...kSignedIn, version: '0.2.9', help: 'missing' },
          notice: /^This Claude Code \(0\.2\.9\) is too old for Pelmar's assistant \(it has no --strict-mcp-config, --session-id\)\. Update it — run `claude update` in a terminal — and try again\.$/ },
        { name: 'missing options, no version', path: agentCopy('claude-no-version'),
          scenario: { auth: kSignedIn.auth, help: 'missing' },
          notice: /^This Claude Code is too old for Pelmar's assistant \(it has no --strict-mcp-config, --session-id\)\./ },
      ];
      for (const [index, item] of cases.entries()) {
        play(item.scenario);
        await setAssistantProgram(driver, item.path);
        await driver.wait(async () => item.notice.test(await driver.executeScript(
          'return document.querySelector("[data-test=ai-cli-notice] span")?.textContent.trim() ?? ""')), kStepMs,
                          `the ${item.name} notice`);
        const composer = await find(driver, '[data-test="ai-composer"]');
        check(!(await composer.isEnabled()), `the composer is enabled with an agent that is ${item.name}`);
        await shot(driver, `0${index + 1}-cli-${item.name.replace(/[^a-z]+/g, '-')}`);
      }
      // The longest notice at the panel's narrowest.
      await setAssistantWidth(driver, 320);
      await checkPanelFits(driver, 'the longest notice at 320 px');
      await shot(driver, '05-cli-missing-options-320px');
      await switchThemeTo(driver, 'light');
      await shot(driver, '05b-cli-missing-options-320px-light');
      await switchThemeTo(driver, 'dark');
      await setAssistantWidth(driver, 480);
    },
    async readyAgentOpensTheComposer() {
      play(kSignedIn);
      await setAssistantProgram(driver, agentCopy('claude'));
      const composer = await find(driver, '[data-test="ai-composer"]');
      await driver.wait(async () => composer.isEnabled(), kStepMs, 'the composer stayed disabled');
      check((await driver.findElements(By.css('[data-test="ai-cli-notice"]'))).length === 0, 'a notice stayed');
    },
    async answerPaintsWhileItStreams() {
      play({ ...kSignedIn, record, lineGapMs: 150, lines: answerLines(kAnswerWords, kThought) });
      await ask('How many notes are there?');
      // Part of the answer is on screen while the turn still runs.
      await driver.wait(async () => {
        const text = await lastAnswer();
        return text.length > 0 && text.length < kAnswerWords.join('').length &&
          (await (await lastTurn()).getAttribute('data-status')) === 'running';
      }, kStepMs, 'no part of the answer showed while it streamed');
      const early = await lastAnswer();
      check(kAnswerWords.join('').startsWith(early), `the streamed text is out of order: ${early}`);
      await shot(driver, '06-answer-streaming');
      await waitForStatuses(['done'], 'the answer');
      check(await lastAnswer() === kAnswerWords.join('').trim(), `the answer reads ${await lastAnswer()}`);
      await waitForText(driver, '.ai-thinking summary', /^Reasoning$/, 'the reasoning');
      await waitForText(driver, '.ai-usage[title]', /^1\.2k in · 87 out · \d+s$/, 'the usage line');
      const sent = lastRun();
      check(sent.stdin.includes('How many notes are there?'), 'the agent did not get the question');
      await shot(driver, '07-answer-done');
      // The answer and its opened reasoning at the panel's narrowest.
      await setAssistantWidth(driver, 320);
      await click(driver, '.ai-thinking summary');
      await waitForText(driver, '.ai-thinking-text', /counting them is enough\.$/, 'the opened reasoning');
      await checkPanelFits(driver, 'the answer at 320 px');
      await shot(driver, '07b-answer-with-reasoning-320px');
      await switchThemeTo(driver, 'light');
      await shot(driver, '07c-answer-with-reasoning-320px-light');
      await switchThemeTo(driver, 'dark');
      await click(driver, '.ai-thinking summary');
      await setAssistantWidth(driver, 480);
    },
    async stopEndsTheTurnAndItsProcesses() {
      play({ ...kSignedIn, record, spawnSleeper: true, hangIn: ['run'],
             lines: hangingAnswer('Counting the rows of every table…') });
      await ask('Count every table');
      await driver.wait(async () => /Counting the rows/.test(await lastAnswer()), kStepMs, 'the first words');
      const agent = lastRun();
      check(livingInGroup(agent.pid) === kAgentGroupSize, `the agent's group holds ${livingInGroup(agent.pid)} processes`);
      const detach = await find(driver, '[data-action="ai-detach"]');
      check(!(await detach.isEnabled()), 'detach is offered while the turn runs');
      check((await detach.getAttribute('title')) === 'Wait for the answer to finish (or stop it) to move the assistant',
            `the detach button's title: ${await detach.getAttribute('title')}`);
      await shot(driver, '08-busy-with-stop');
      // A click that lands before the button is disabled meets the refusal behind it.
      await driver.executeScript('arguments[0].disabled = false; arguments[0].click()', detach);
      await waitForText(driver, '.toast-host .toast',
                        /Wait for the answer to finish \(or stop it\), then move the assistant\./, 'the refusal toast');
      check((await driver.getAllWindowHandles()).length === 1, 'the assistant window opened while the answer ran');
      check((await (await lastTurn()).getAttribute('data-status')) === 'running', 'the refused detach ended the turn');
      await shot(driver, '08b-detach-refused-while-busy');
      // The toast lies over the Stop button.
      await click(driver, '.toast-host [aria-label="Dismiss"]');
      await driver.wait(async () => (await driver.findElements(By.css('.toast-host .toast'))).length === 0, kStepMs,
                        'the toast stayed');
      await click(driver, '[data-action="ai-stop"]');
      await waitForStatuses(['done', 'cancelled'], 'the stopped turn');
      await waitForText(driver, '[data-test="ai-turn-stopped"]', /Stopped\. This exchange isn't part of the conversation\./,
                        'the stopped notice');
      await driver.wait(async () => livingInGroup(agent.pid) === 0, kStepMs,
                        `the agent's group still holds ${livingInGroup(agent.pid)} processes`);
      await find(driver, '[data-action="ai-send"]');
      await shot(driver, '09-stopped');
    },
    async errorTurnAndRetry() {
      play({ ...kSignedIn, stderr: 'API Error: 529 Overloaded. Try again in a minute.\n', exit: 1 });
      await ask('Which table is largest?');
      await waitForStatuses(['done', 'cancelled', 'error'], 'the failed turn');
      await waitForText(driver, '[data-test="ai-turn-error"]', /529 Overloaded/, 'the error');
      const retries = await driver.findElements(By.xpath('//button[normalize-space()="Retry"]'));
      check(retries.length === 1, `${retries.length} Retry buttons: only the last turn offers one`);
      await shot(driver, '10-error-turn');
      play({ ...kSignedIn, lines: answerLines(['public.e2e_ai_notes is the largest.']) });
      await retries[0].click();
      await waitForStatuses(['done', 'cancelled', 'error', 'done'], 'the retried turn');
      check(await lastAnswer() === 'public.e2e_ai_notes is the largest.', `the retry answered ${await lastAnswer()}`);
      const questions = await driver.executeScript(
        'return [...document.querySelectorAll("[data-test=ai-turn] .ai-bubble")].map((e) => e.textContent.trim())');
      check(questions.at(-1) === 'Which table is largest?', `the retry asked ${questions.at(-1)}`);
      await shot(driver, '11-retried');
    },
    async askSelectionKeyAttachesTheEditorsSql() {
      await click(driver, '.strip-new');
      // Escape before each Enter, so that no completion takes the line break.
      await replaceSql(driver, 'select id');
      const content = await find(driver, '.query-editor .cm-content');
      await content.sendKeys(Key.ENTER, 'from e2e_ai_notes;', Key.ESCAPE, Key.ENTER, 'select 2', Key.ESCAPE);
      const askKey = () => driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('j').keyUp(Key.SHIFT)
        .keyUp(Key.CONTROL).perform();
      await askKey();
      await driver.wait(async () => JSON.stringify(await chipLabels()) === '["Statement · 1 line"]', kStepMs,
                        `the statement chip: ${JSON.stringify(await chipLabels())}`);
      await (await find(driver, '.query-editor .cm-content')).click();
      await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
      await askKey();
      await driver.wait(async () => JSON.stringify(await chipLabels()) === '["Statement · 1 line","Selection · 3 lines"]',
                        kStepMs, `the selection chip: ${JSON.stringify(await chipLabels())}`);
      await shot(driver, '12-ask-selection-chips');
    },
    async insertFromTheAssistantWindowLandsInTheEditor() {
      const tabId = await (await find(driver, '.tab-body:not([style*="display: none"]) [data-testid="query-editor"]'))
        .getAttribute('data-tab-id');
      // The cursor at the end, after "select 2".
      await (await find(driver, '.query-editor .cm-content')).click();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).perform();
      const { mainHandle, other } = await detachAssistant(driver);
      await waitForText(driver, '[data-test="ai-text"]', /There are three notes/, 'the chat in the assistant window');
      // What a code block's Insert sends to the main window.
      const insert = (target) => postToHost(driver, { kind: 'emit', event: 'aiw:editor', target: 'main',
        payload: { connectionId: 'at-main', tabId: target, op: 'insert', text: ' + 40' } });
      await insert(tabId);
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => /select 2 \+ 40$/.test(await driver.executeScript(
        'return document.querySelector(".tab-body:not([style*=\'display: none\']) .cm-content")?.textContent ?? ""')),
                        kStepMs, 'the inserted SQL');
      await shot(driver, '13-inserted-into-the-main-editor');
      await click(driver, `.editor-tab[data-key="q:${tabId}"] .tab-close`);
      const discard = await driver.findElements(By.xpath('//button[normalize-space()="Discard" or normalize-space()="Close without saving" or normalize-space()="Don\'t save"]'));
      if (discard.length > 0) await discard[0].click();
      await driver.wait(async () => (await driver.findElements(By.css(`.editor-tab[data-key="q:${tabId}"]`))).length === 0,
                        kStepMs, 'the query tab stayed open');
      await driver.switchTo().window(other);
      await insert(tabId);
      await driver.switchTo().window(mainHandle);
      await waitForText(driver, '.toast-host', /That query tab is gone — use Open in new tab\./, 'the gone-tab toast');
      await shot(driver, '14-query-tab-gone');
      await driver.switchTo().window(other);
      await click(driver, '[aria-label="Dock"]');
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 1, kStepMs, 'the window stayed');
    },
    async closingTheAssistantWindowStopsItsAnswerAndDocks() {
      const { mainHandle } = await detachAssistant(driver);
      await waitForText(driver, '[data-test="ai-text"]', /There are three notes/, 'the chat in the assistant window');
      play({ ...kSignedIn, record, spawnSleeper: true, hangIn: ['run'], lines: hangingAnswer('Looking at every index…') });
      await ask('List every index');
      await driver.wait(async () => /Looking at every index/.test(await lastAnswer()), kStepMs, 'the first words');
      const agent = lastRun();
      check(livingInGroup(agent.pid) === kAgentGroupSize, `the agent's group holds ${livingInGroup(agent.pid)} processes`);
      check(!(await (await find(driver, '[aria-label="Dock"]')).isEnabled()), 'Dock is offered while the turn runs');
      await shot(driver, '14b-assistant-window-answering');
      // The shell turns the window's close button into this event; Xvfb has no window manager to press the button.
      const closed = await postToHost(driver, { kind: 'emit', event: 'window:close-requested', target: 'assistant-main',
                                                payload: null });
      check(closed?.ok === true, `the close request answered ${JSON.stringify(closed)}`);
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 1, kStepMs, 'the window stayed');
      await driver.switchTo().window(mainHandle);
      await find(driver, '[data-test="ai-panel"]');
      await waitForText(driver, '[data-test="ai-text"]', /There are three notes/, 'the earlier answers docked back');
      await driver.wait(async () => (await turnStatuses()).at(-1) === 'cancelled', kStepMs,
                        `the last turn: ${JSON.stringify(await turnStatuses())}`);
      check(/Looking at every index/.test(await lastAnswer()), 'the stopped answer lost its words');
      await waitForText(driver, '[data-test="ai-turn-stopped"]', /Stopped\. This exchange isn't part of the conversation\./,
                        'the stopped notice');
      await driver.wait(async () => livingInGroup(agent.pid) === 0, kStepMs,
                        `the agent's group still holds ${livingInGroup(agent.pid)} processes`);
      const detached = await driver.executeScript('return localStorage.getItem("trelvane.aiDetached")');
      check(detached === '0', `trelvane.aiDetached is ${detached}`);
      await find(driver, '[data-action="ai-send"]');
      await shot(driver, '14c-closed-mid-answer-docked-back');
    },
    async askFromTheOperationsViews() {
      const chipsInclude = (pattern, what) => driver.wait(async () => (await chipLabels()).some((label) =>
        pattern.test(label)), kStepMs, `no ${what}`);
      const clickFirst = async (css) => {
        const button = await find(driver, css);
        await driver.wait(async () => button.isEnabled(), kStepMs, `${css} stayed disabled`);
        await driver.executeScript('arguments[0].scrollIntoView({ block: "center" }); arguments[0].click()', button);
      };
      const palette = async (label) => {
        await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
        const input = await find(driver, '.palette input');
        await input.sendKeys(label);
        await driver.wait(async () => (await driver.findElements(By.css('.palette [aria-selected="true"], .palette .active')))
          .length > 0, kStepMs).catch(() => {});
        await input.sendKeys(Key.ENTER);
      };
      await click(driver, '[data-test="open-activity"]');
      // The card fills when the server's sessions are read: the head then shows when they were, or the view the read's
      // error. Opening the read's own session takes longer than a step on a busy two-core machine.
      let activity = '';
      await driver.wait(async () => {
        activity = await pageText(driver, '[data-test="ops-activity"]');
        return / session\(s\) · /.test(activity) || (await driver.findElements(By.css('[data-test="ops-activity"] .alert'))).length > 0;
      }, kSessionsReadMs, 'the sessions were not read').catch((error) => { throw new Error(`${error.message}; last: ${activity}`); });
      const rows = await driver.findElements(By.css('[data-test="sessions-card"] tr[data-session]'));
      check(rows.length > 0, `no session rows once read: ${await pageText(driver, '[data-test="ops-activity"]')}`);
      await clickFirst('[data-action="ask-sessions"]');
      await chipsInclude(/^Sessions · \d+$/, 'the sessions chip');
      await clickFirst('[data-action="ask-session"]');
      await chipsInclude(/^Session \d+$/, 'the one-session chip');
      await shot(driver, '15-ask-about-sessions');
      await palette('Top queries');
      await find(driver, '[data-test="queries-table"] [data-test="top-query"]');
      await clickFirst('[data-action="ask-top-queries"]');
      await chipsInclude(/^Top queries · \d+$/, 'the top-queries chip');
      await clickFirst('[data-action="ask-top-query"]');
      await chipsInclude(/^Top query$/, 'the one-statement chip');
      await palette('Server overview');
      await find(driver, '[data-test="server-summary"]');
      await clickFirst('[data-action="ask-server"]');
      await chipsInclude(/^Server overview$/, 'the server chip');
      // Top queries come first among the suggestions of what is attached.
      await waitForText(driver, '.ai-composer', /Why is this query expensive\?/, 'the suggestions of the attachments');
      await shot(driver, '16-ask-about-top-queries-and-server');
      // The rest runs at the panel's narrowest: the next step's context click leaves no drag working after it.
      await setAssistantWidth(driver, 320);
    },
    async askFromATabWindowReachesTheMainWindow() {
      const mainHandle = await driver.getWindowHandle();
      await click(driver, '.strip-new');
      await replaceSql(driver, 'select * from e2e_no_such_notes');
      const tabId = await (await find(driver, '.tab-body:not([style*="display: none"]) [data-testid="query-editor"]'))
        .getAttribute('data-tab-id');
      // The operations tabs before it may have pushed it out of the strip's view.
      const tab = await find(driver, `.editor-tab[data-key="q:${tabId}"]`);
      await driver.executeScript('arguments[0].scrollIntoView({ block: "nearest", inline: "nearest" })', tab);
      await driver.actions().contextClick(tab).perform();
      await click(driver, '.tab-menu [data-action="new-window"]');
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 2, kStepMs, 'no tab window');
      const tabHandle = (await driver.getAllWindowHandles()).find((handle) => handle !== mainHandle);
      await driver.switchTo().window(tabHandle);
      await rootKind(driver, 'tab');
      await waitForText(driver, '.cm-content', /e2e_no_such_notes/, 'the SQL in the tab window');
      await (await find(driver, '.cm-content')).click();
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
      await click(driver, '[data-action="ask-error"]');
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await chipLabels()).includes('Error 42P01'), kStepMs,
                        'the error chip did not reach the main window');
      await shot(driver, '17-ask-from-a-tab-window');
      await driver.switchTo().window(tabHandle);
      check((await driver.findElements(By.css('[data-test="ai-panel"]'))).length === 0, 'the tab window shows a panel');
      await click(driver, '#tabwin-dock');
      await driver.switchTo().window(mainHandle);
      await driver.wait(async () => (await driver.getAllWindowHandles()).length === 1, kStepMs, 'the tab window stayed');
    },
    async newChatKeepsTheOldOneSaved() {
      check((await turnStatuses()).length > 0, 'no answered chat to leave');
      await click(driver, '[data-action="ai-new-chat"]');
      await waitForText(driver, '.ai-empty h3', /^Ask about AT Main$/, 'the empty chat');
      check((await turnStatuses()).length === 0, `the new chat shows turns: ${JSON.stringify(await turnStatuses())}`);
      check(!(await (await find(driver, '[data-action="ai-new-chat"]')).isEnabled()), 'New chat is offered on an empty chat');
      await shot(driver, '18-new-chat');
      await click(driver, '[data-action="ai-history"]');
      await find(driver, '[data-test="ai-history-menu"]');
      await driver.wait(async () => (await historyTitles()).includes('How many notes are there?'), kStepMs,
                        `the saved chats: ${JSON.stringify(await historyTitles())}`);
      check((await driver.findElements(By.css('[data-test="ai-history-row"].current'))).length === 0,
            'the empty chat is marked as a saved one');
      await checkPanelFits(driver, 'the saved chats at 320 px');
      await shot(driver, '19-old-chat-in-saved-chats');
      await click(driver, '.ai-history-backdrop');
    },
    async filesPastedDroppedAndPicked() {
      // The chips the operations views attached go with the first files' message.
      await handFiles('paste', [{ name: 'image.png', type: 'image/png', png: 2048 }]);
      await driver.wait(async () => (await fileChips()).length === 1, kStepMs, 'the pasted file');
      const [pasted] = await fileChips();
      check(/^Screenshot \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png$/.test(pasted), `the pasted screenshot is named ${pasted}`);
      await shot(driver, '20-pasted-screenshot');
      const dropped = [{ name: 'big.png', type: 'image/png', png: 6 * 1_048_576 },
                       { name: 'notes-utf16.txt', type: 'text/plain', utf16: 'id,note\n1,first\n' },
                       { name: 'orders.csv', type: 'text/csv', text: 'id,total\n1,20\n2,35\n' }];
      await handFiles('dragover', dropped);
      await waitForText(driver, '.ai-drop', /^Drop to attach — images, PDFs, text files$/, 'the drop hint');
      await shot(driver, '21-dragging-files');
      await handFiles('drop', dropped);
      await driver.wait(async () => (await fileChips()).length === 2, kStepMs, `the dropped files: ${await fileChips()}`);
      check((await fileChips())[1] === 'orders.csv', `the dropped chips: ${await fileChips()}`);
      check(await fileError() === '“big.png” is too large: images up to 5.0 MB. “notes-utf16.txt” isn\'t an image ' +
            '(PNG, JPEG, GIF, WebP), a PDF or a text file.', `the drop said ${await fileError()}`);
      await shot(driver, '22-dropped-with-limits');
      const picked = join(work, 'picked.pdf');
      writeFileSync(picked, '%PDF-1.4\n% a page of notes\n%%EOF\n');
      await (await find(driver, '[data-test="ai-file-input"]')).sendKeys(picked);
      await driver.wait(async () => (await fileChips()).at(-1) === 'picked.pdf', kStepMs, `the picked file: ${await fileChips()}`);
      check(await fileError() === '', `the pick said ${await fileError()}`);
      const eight = Array.from({ length: 8 }, (_, n) => ({ name: `part-${n + 1}.txt`, type: 'text/plain', text: `part ${n + 1}` }));
      await handFiles('drop', eight);
      // Three waiting and eight dropped: the eleventh is refused.
      await driver.wait(async () => (await fileChips()).length === 10, kStepMs, `ten files: ${await fileChips()}`);
      check((await fileChips()).at(-1) === 'part-7.txt', `the last accepted file: ${(await fileChips()).at(-1)}`);
      check(await fileError() === 'At most 10 files per message.', `the eleventh said ${await fileError()}`);
      // Six chips, ten files and the message wrap at the panel's narrowest.
      await checkPanelFits(driver, 'the chips and files at 320 px');
      await shot(driver, '23-eleventh-file-refused');
      await switchThemeTo(driver, 'light');
      await shot(driver, '23b-eleventh-file-refused-light');
      await switchThemeTo(driver, 'dark');
      play({ ...kSignedIn, record, lines: answerLines(['The orders file holds two orders.']) });
      const before = runs().length;
      await ask('What do these files hold?');
      await waitForText(driver, '[data-test="ai-text"]', /The orders file holds two orders\./, 'the answer about the files');
      check(runs().length === before + 1, 'the agent did not run once');
      const input = lastRun().stdin;
      for (const name of ['orders.csv', 'picked.pdf', 'part-7.txt', pasted])
        check(input.includes(name), `the agent did not get ${name}`);
      check(!input.includes('big.png') && !input.includes('part-8.txt'), 'a refused file reached the agent');
      check((await fileChips()).length === 0, 'the sent files stayed in the composer');
      await shot(driver, '24-files-sent');
    },
    async blockedConnectionsSendNothing() {
      play({ ...kSignedIn, record, lines: answerLines(['This should not be asked.']) });
      const before = runs().length;
      for (const item of kBlocked) {
        await click(driver, '.rail-add');
        await typeInto(driver, '#launcher-search', item.config.name);
        await (await find(driver, '#launcher-search')).sendKeys(Key.ENTER);
        // The header clips the name, which WebKit's element text leaves out: read the text content.
        await driver.wait(async () => (await driver.executeScript(
          'return document.querySelector("[data-test=ai-panel] .ai-conn")?.textContent.trim()')) === item.config.name,
                          kStepMs, `the panel on ${item.name}`);
        await waitForText(driver, '[data-test="ai-blocked"] span', item.message, `the ${item.name} message`);
        check(!(await (await find(driver, '[data-test="ai-composer"]')).isEnabled()),
              `the composer is enabled with ${item.name}`);
        check((await driver.findElements(By.css('.ai-empty [data-test="ai-suggestions"]')))
          .length === 0, `suggestions are offered with ${item.name}`);
        // Asking about the editor's statement attaches nothing and the message stays; a pasted file is not taken.
        await clickShown('.strip-new');
        const editor = await driver.executeScript(
          'return [...document.querySelectorAll(".query-editor .cm-content")].find((e) => e.offsetParent !== null)');
        await replaceEditorText(driver, editor, 'select 1');
        await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('j').keyUp(Key.SHIFT).keyUp(Key.CONTROL)
          .perform();
        await handFiles('paste', [{ name: 'notes.txt', type: 'text/plain', text: 'nothing to see' }]);
        await sleep(500);
        check((await chipLabels()).length === 0, `Ask attached ${JSON.stringify(await chipLabels())} on ${item.name}`);
        check((await fileChips()).length === 0, `a file was attached on ${item.name}`);
        await waitForText(driver, '[data-test="ai-blocked"] span', item.message, `the ${item.name} message after Ask`);
        await checkPanelFits(driver, `the ${item.name} message at 320 px`);
        await shot(driver, `25-blocked-${item.name.toLowerCase().replace(/[^a-z]+/g, '-')}`);
      }
      check(runs().length === before, `the agent ran ${runs().length - before} times on a blocked connection`);
    },
    async emptyChatOffersAComparison() {
      // With other SQL connections open, the admin caption names the button that adds one.
      await click(driver, '.rail-item[data-conn="at-main"]');
      await click(driver, '[data-action="ai-new-chat"]');
      await waitForText(driver, '.ai-empty .hint', /Two databases\? “\+ Add connection for comparison” below lets the assistant read another open connection too — e\.g\. “Do the order counts per month match between this and staging\?”$/,
                        'the comparison caption');
      await shot(driver, '26-empty-chat-comparison-caption');
    },
  };
  await runSteps(driver, steps);
  await theAgentEndsWithTheWindow(context, record, runs);
}

// The window killed mid-answer, by SIGKILL and by SIGTERM: a second later no process of the agent's group lives.
async function theAgentEndsWithTheWindow(context, record, runs) {
  for (const signal of ['SIGKILL', 'SIGTERM']) {
    let driver = context.driver;
    if (signal === 'SIGTERM') {
      // The new window restores its session: the connection is open again, the panel maybe not.
      await rootKind(driver, 'main');
      await find(driver, '.strip-new');
      if ((await driver.findElements(By.css('[data-test="ai-panel"]'))).length === 0) {
        await click(driver, '[data-action="toggle-assistant"]');
      }
      await find(driver, '[data-test="ai-panel"]');
    }
    agent.play({ ...kSignedIn, record, spawnSleeper: true, hangIn: ['run'], lines: hangingAnswer('Reading every table…') });
    const before = runs().length;
    const composer = await find(driver, '[data-test="ai-composer"]');
    await driver.wait(async () => composer.isEnabled(), kStepMs, 'the composer stayed disabled');
    await composer.sendKeys(`Read every table (${signal})`, Key.ENTER);
    await driver.wait(async () => runs().length > before && livingInGroup(runs().at(-1).pid) === kAgentGroupSize, kStepMs,
                      'the agent and its child running');
    const group = runs().at(-1).pid;
    await shot(driver, `27-window-about-to-end-${signal}`);
    driver = await context.killWindow(signal);
    await sleep(1000);
    check(livingInGroup(group) === 0, `1 s after ${signal} of the window, the agent's group holds ${livingInGroup(group)} processes`);
  }
}

await runWindowTest(scenario);
