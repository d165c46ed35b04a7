// End-to-end check of two windows on one data folder, as two desktop instances started apart: the first opens an agent
// room, the second starts on the same folder; both then save data-map notes and post into the room at once. Every
// save answered done is there afterwards, read through either window and by the first window started again, and each
// window shows the other's posts in its room (the second opens the first's chat from its saved chats).
//
//   node tests/e2e/two_windows.test.mjs --binary build/pelmar --artifacts build/e2e-artifacts/two_windows \
//        --fake-agent build/tests/fake_agent/fake_agent
import { copyFileSync } from 'node:fs';
import { join } from 'node:path';

import { By, Key } from 'selenium-webdriver';

import {
  check,
  click,
  fakeAgent,
  find,
  kStepMs,
  openAssistantOn,
  openSavedConnection,
  pgSql,
  postToHost,
  rootKind,
  runSteps,
  runWindowTest,
  screenshot,
  shot,
  sleep,
} from './harness.mjs';

const agent = fakeAgent('two-windows');
const kSignedIn = { version: '2.1.0', auth: { loggedIn: true, authMethod: 'claude.ai', subscriptionType: 'max' } };
const stream = (event) => ({ type: 'stream_event', event });
const answerLines = (text) => [{ type: 'system', subtype: 'init', mcp_servers: [{ name: 'pelmar', status: 'connected' }] },
  stream({ type: 'message_start' }), stream({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }),
  stream({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } }),
  stream({ type: 'content_block_stop', index: 0 }), stream({ type: 'message_stop' }),
  { type: 'result', subtype: 'success', result: text, usage: { input_tokens: 10, output_tokens: 5 } }];
const kQuestion = 'What does tw_items hold?';
const kConnection = { id: 'tw-main', name: 'TW Main' };
const kNode = 't:public.tw_items';
const kEach = 12;

async function scenario(context) {
  const { work } = context;
  const first = context.driver;
  let second = null;
  const program = join(work, 'claude');
  copyFileSync(agent.program, program);
  const invoke = (driver, cmd, args) => postToHost(driver, { kind: 'invoke', cmd, args });
  const waitFor = (driver, probe, what) => driver.wait(async () => Boolean(await probe()), kStepMs, what);
  const shownPosts = (driver) => driver.executeScript(`return [...document.querySelectorAll('[data-test=room-entry]')]
    .map((entry) => (entry.querySelector('.room-bubble') ?? entry).textContent.trim())`);
  const inviteState = () => first.executeScript(
    'return document.querySelector("[data-test=room-invite]")?.dataset.state ?? null');
  let code = '';
  let conversationId = '';
  const answered = { first: { notes: [], posts: [] }, second: { notes: [], posts: [] } };

  // One window's loop: a note, then a post, `kEach` times; what was answered done is kept.
  async function saveAndPost(driver, side) {
    for (let index = 0; index < kEach; index += 1) {
      const text = `${side} note ${index}`;
      const note = await invoke(driver, 'datamap_note_save', { id: kConnection.id, note: { id: '', node: kNode, text } });
      check(note?.ok === true, `${text}: ${JSON.stringify(note)}`);
      answered[side].notes.push(text);
      const post = `${side} post ${index}`;
      const posted = await invoke(driver, 'rooms_post', { code, text: post });
      check(posted?.ok === true, `${post}: ${JSON.stringify(posted)}`);
      answered[side].posts.push(post);
    }
  }

  // A failing step leaves the second window's picture too.
  const steps = {
    async theFirstWindowOpensARoom() {
      agent.play(kSignedIn);
      pgSql('CREATE TABLE tw_items (id int PRIMARY KEY, name text)');
      await openAssistantOn(first, kConnection.id, kConnection.name);
      // The agent program, typed as a user does, then the room turned on from the invite.
      await click(first, '[aria-label="Assistant settings"]');
      const field = await find(first, '[data-test="cli-path"]');
      const old = await field.getAttribute('value');
      await field.sendKeys(Key.END, ...Array(old.length + 5).fill(Key.BACK_SPACE), program, Key.TAB);
      await first.actions().sendKeys(Key.ESCAPE).perform();
      await waitFor(first, async () => (await find(first, '[data-test="ai-composer"]')).isEnabled(), 'the agent is not ready');
      await click(first, '[data-action="ai-invite"]');
      await waitFor(first, async () => (await inviteState()) === 'off', `the invite reads ${await inviteState()}`);
      await click(first, '[data-action="rooms-turn-on"]');
      await waitFor(first, async () => (await inviteState()) === 'ready', `the invite reads ${await inviteState()}`);
      code = (await (await find(first, '[data-test="room-invite-code"]')).getText()).trim();
      check(/^PLM-[A-Z0-9]{3}-[A-Z0-9]{3}$/.test(code), `the code reads ${code}`);
      await first.actions().sendKeys(Key.ESCAPE).perform();
      // One answered question, so that the chat is saved and the second window can open it.
      agent.play({ ...kSignedIn, lines: answerLines('Items, by id and name.') });
      await (await find(first, '[data-test="ai-composer"]')).sendKeys(kQuestion, Key.ENTER);
      await waitFor(first, async () => (await first.executeScript(
        'return [...document.querySelectorAll("[data-test=ai-turn]")].map((e) => e.dataset.status).join()')) === 'done',
                    'the question was not answered');
      // The conversation the room belongs to, as the page's rooms store holds it.
      const byConversation = JSON.parse(await first.executeScript(`return JSON.stringify(document.querySelector('#app')
        .__vue_app__.config.globalProperties.$pinia.state.value.rooms.byConversation)`));
      conversationId = Object.keys(byConversation).find((id) => byConversation[id]?.code === code) ?? '';
      check(conversationId !== '', `no conversation holds room ${code}: ${JSON.stringify(byConversation).slice(0, 300)}`);
      const graph = await invoke(first, 'datamap_graph', { id: kConnection.id });
      check(graph?.ok === true, `the first window's map: ${JSON.stringify(graph).slice(0, 300)}`);
    },
    async aSecondWindowStartsOnTheSameDataFolder() {
      second = await context.openSecondWindow();
      await rootKind(second, 'main');
      // The session of the data folder may bring the connection back; otherwise it is opened from the launcher.
      await second.wait(async () => (await second.findElements(By.css('#launcher-search, .rail-add'))).length > 0,
                        kStepMs, 'neither the launcher nor the workspace appeared');
      await sleep(1000);
      if ((await second.findElements(By.css('.strip-new'))).length === 0) {
        if ((await second.findElements(By.css('.rail-add'))).length > 0) await click(second, '.rail-add');
        await openSavedConnection(second, kConnection.name);
      }
      await find(second, '.strip-new');
      // The first window's chat, opened from the saved chats: its room shows here too.
      if ((await second.findElements(By.css('[data-test="ai-panel"]'))).length === 0) {
        await click(second, '[data-action="toggle-assistant"]');
      }
      await click(second, '[data-action="ai-history"]');
      await find(second, '[data-test="ai-history-menu"]');
      await waitFor(second, () => second.executeScript(`const row = [...document.querySelectorAll(
        '[data-test=ai-history-row] .ai-history-open')].find((open) => open.textContent.includes(arguments[0]));
        row?.click();
        return Boolean(row);`, kQuestion), 'the first window\'s chat is not among the saved chats');
      await waitFor(second, async () => (await second.findElements(By.css('[data-test="room-code"]'))).length > 0,
                    'the second window shows no room for the chat');
      const graph = await invoke(second, 'datamap_graph', { id: kConnection.id });
      check(graph?.ok === true, `the second window's map: ${JSON.stringify(graph).slice(0, 300)}`);
      const view = await invoke(second, 'rooms_state', { conversationId });
      check(view?.ok === true && view.value?.code === code, `the second window's room: ${JSON.stringify(view)}`);
    },
    async bothSaveNotesAndPostAtOnce() {
      await Promise.all([saveAndPost(first, 'first'), saveAndPost(second, 'second')]);
    },
    async everySaveAnsweredDoneIsThere() {
      for (const [name, driver] of [['first', first], ['second', second]]) {
        const notes = await invoke(driver, 'datamap_notes', { id: kConnection.id });
        check(notes?.ok === true, `${name}: ${JSON.stringify(notes)}`);
        const texts = new Set(notes.value.map((note) => note.text));
        const lost = [...answered.first.notes, ...answered.second.notes].filter((text) => !texts.has(text));
        check(lost.length === 0, `the ${name} window lacks ${lost.length} notes answered saved: ${lost.join(', ')}`);
      }
    },
    async eachWindowHasTheOthersPosts() {
      const everyPost = [...answered.first.posts, ...answered.second.posts];
      await waitFor(first, async () => {
        const shown = new Set(await shownPosts(first));
        return everyPost.every((post) => shown.has(post));
      }, 'the first window\'s room lacks posts of the second');
      await shot(first, '01-first-window-shows-both-windows-posts');
      let missing = everyPost;
      await waitFor(second, async () => {
        const view = await invoke(second, 'rooms_state', { conversationId });
        const texts = new Set((view?.value?.messages ?? []).map((message) => message.text));
        missing = everyPost.filter((post) => !texts.has(post));
        return missing.length === 0;
      }, `the second window's room lacks ${missing.length} posts: ${missing.join(', ')}`);
      await waitFor(second, async () => {
        const shown = new Set(await shownPosts(second));
        return everyPost.every((post) => shown.has(post));
      }, 'the second window\'s room lacks posts of the first');
      await shot(second, '02-second-window-shows-both-windows-posts');
    },
    async allIsOnDiskForTheNextStart() {
      // The first window starts again while the second runs on: it reads what both saved from the files.
      const again = await context.restart();
      await rootKind(again, 'main');
      const notes = await invoke(again, 'datamap_notes', { id: kConnection.id });
      check(notes?.ok === true, JSON.stringify(notes));
      const texts = new Set(notes.value.map((note) => note.text));
      const lostNotes = [...answered.first.notes, ...answered.second.notes].filter((text) => !texts.has(text));
      check(lostNotes.length === 0, `after the restart ${lostNotes.length} notes are gone: ${lostNotes.join(', ')}`);
      const view = await invoke(again, 'rooms_state', { conversationId });
      const posts = new Set((view?.value?.messages ?? []).map((message) => message.text));
      const lostPosts = [...answered.first.posts, ...answered.second.posts].filter((post) => !posts.has(post));
      check(lostPosts.length === 0, `after the restart ${lostPosts.length} posts are gone: ${lostPosts.join(', ')}`);
    },
  };
  try {
    await runSteps(first, steps);
  } catch (error) {
    if (second) await screenshot(second, 'failed-second-window').catch(() => {});
    throw error;
  }
}

runWindowTest(scenario);
