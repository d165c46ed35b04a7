// Measures a big agent room in the real window's assistant panel: a chat of 200 turns whose room holds 5,000
// messages (each "room:changed" carries the whole room, as the back end sends it). Reports the first paint of the
// merged timeline, then the longest main-thread task and frame gap while the chat scrolls from top to bottom one
// step per frame, and while it takes a new message (the room again with one message more, ten times, each time to
// the second frame after it). The goal: no task over 50 ms while scrolling and taking a message. WebKitGTK has no
// long-task observer: a message the page posts to itself over and over marks where tasks end, and the longest wait
// between two of them bounds the longest task (tasks queued back to back fall in one wait). A benchmark, not a test.
//
// With the test servers up (a display, the test PostgreSQL for the chat's connection and WebKitWebDriver):
//   tests/services/run_with_services.sh node bench/assistant_room_bench.mjs --binary build/pelmar \
//       [--artifacts build/bench-artifacts/assistant_room] [--messages 5000] [--turns 200]
import { loadavg } from 'node:os';

import { find, openAssistantOn, option, runSteps, runWindowTest } from '../tests/e2e/harness.mjs';

const kMessages = Number(option('--messages', '5000'));
const kTurns = Number(option('--turns', '200'));

const kPageScript = `
  const [messages, turnCount, done] = arguments;
  const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
  const ai = pinia._s.get('ai');
  const conv = ai.conversation('rb-main', 'postgres');
  const chat = document.querySelector('[data-test=ai-chat]');
  const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const t0 = Date.now() - 3_600_000;
  // Turns and messages interleave: a turn every 25 messages, each with a short answer.
  for (let index = 0; index < turnCount; index++) {
    const at = t0 + index * 25 * 100 + 50;
    conv.turns.push({ id: 'turn-' + index, key: 100000 + index, text: 'Question ' + index + ' about the notes table?',
                      status: 'done', startedAt: at, endedAt: at + 900,
                      blocks: [{ kind: 'text', id: 1, text: 'Answer ' + index + ': the notes table has ' + index + ' rows.' }] });
  }
  const members = [{ id: 'm1', name: 'coder', kind: 'agent', joinedAt: t0, lastReadSeq: 0, left: false, active: true }];
  const message = (seq) => ({ seq, from: seq % 3 === 0 ? 'you' : 'm1', fromName: seq % 3 === 0 ? 'You' : 'coder',
                              kind: seq % 7 === 0 ? 'system' : 'info', text: 'Message ' + seq + ' — ' + 'words '.repeat(seq % 30),
                              at: t0 + seq * 100, replyTo: null });
  const roomWith = (count) => ({ code: 'PLM-BEN-CH1', conversationId: conv.id, connectionId: 'rb-main', createdAt: t0,
                                 lastActivityAt: t0, closedAt: null, members, paused: null, queue: [], answersThisHour: 0,
                                 messages: Array.from({ length: count }, (_, index) => message(index + 1)) });
  // The longest wait between two of the page's own posted messages, per phase.
  const ticks = new MessageChannel();
  let last = performance.now();
  let longest = 0;
  let running = true;
  ticks.port1.onmessage = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) ticks.port2.postMessage(0);
  };
  const phase = () => { longest = 0; last = performance.now(); };
  let frameGap = 0;
  let lastFrame = null;
  const watchFrames = (now) => {
    if (lastFrame !== null) frameGap = Math.max(frameGap, now - lastFrame);
    lastFrame = now;
    if (running) requestAnimationFrame(watchFrames);
  };
  (async () => {
    ticks.port2.postMessage(0);
    requestAnimationFrame(watchFrames);
    await frames();
    phase();
    const start = performance.now();
    window.__pelmarEvent('room:changed', { conversationId: conv.id, room: roomWith(messages) });
    while (document.querySelectorAll('[data-test=room-entry]').length === 0) await new Promise((r) => setTimeout(r, 5));
    await frames();
    const firstPaint = performance.now() - start;
    const firstTask = longest;
    const shown = { entries: document.querySelectorAll('[data-test=room-entry]').length,
                    turns: document.querySelectorAll('[data-test=ai-turn]').length };
    // Scroll from the top to the end, one step a frame.
    chat.scrollTop = 0;
    await frames();
    phase();
    frameGap = 0;
    lastFrame = null;
    let steps = 0;
    while (chat.scrollTop + chat.clientHeight < chat.scrollHeight - 2) {
      chat.scrollTop += 400;
      steps += 1;
      await new Promise((r) => requestAnimationFrame(r));
    }
    await frames();
    const scrollTask = longest;
    const scrollFrame = frameGap;
    // A new message, ten times, each a whole room one message longer.
    const takeMs = [];
    phase();
    frameGap = 0;
    lastFrame = null;
    const scriptMs = [];
    const layoutMs = [];
    for (let run = 1; run <= 10; run++) {
      const next = roomWith(messages + run);
      const begin = performance.now();
      window.__pelmarEvent('room:changed', { conversationId: conv.id, room: next });
      // The store and the views' update run as microtasks of the delivery; the layout is forced after them.
      await Promise.resolve();
      await new Promise((r) => setTimeout(r, 0));
      const updated = performance.now();
      void chat.scrollHeight;
      scriptMs.push(updated - begin);
      layoutMs.push(performance.now() - updated);
      while (document.querySelectorAll('[data-test=room-entry]').length < shown.entries + run)
        await new Promise((r) => setTimeout(r, 1));
      await frames();
      takeMs.push(performance.now() - begin);
    }
    const takeTask = longest;
    const takeFrame = frameGap;
    running = false;
    done({ shown, firstPaint, firstTask, steps, scrollTask, scrollFrame, takeMs, takeTask, takeFrame, scriptMs, layoutMs });
  })().catch((error) => done({ error: String(error) }));
`;

await runWindowTest(async ({ driver }) => {
  await runSteps(driver, {
    async openPanel() {
      await openAssistantOn(driver, 'rb-main', 'RB Main');
      await find(driver, '[data-test="ai-chat"]');
    },
    async measure() {
      await driver.manage().setTimeouts({ script: 600_000 });
      const result = await driver.executeAsyncScript(kPageScript, kMessages, kTurns);
      if (result.error) throw new Error(result.error);
      const round = (ms) => Math.round(ms * 10) / 10;
      const sorted = [...result.takeMs].sort((a, b) => a - b);
      console.log(`room bench: ${result.shown.entries} room entries and ${result.shown.turns} turns shown ` +
                  `(load ${loadavg().map((n) => n.toFixed(1)).join(' ')})`);
      console.log(`  first paint ${round(result.firstPaint)} ms, longest task then ${round(result.firstTask)} ms`);
      console.log(`  scroll of ${result.steps} steps: longest task ${round(result.scrollTask)} ms, ` +
                  `longest frame gap ${round(result.scrollFrame)} ms`);
      console.log(`  a new message: median ${round(sorted[5])} ms, worst ${round(sorted.at(-1))} ms to its second ` +
                  `frame; longest task ${round(result.takeTask)} ms, longest frame gap ${round(result.takeFrame)} ms`);
      const median = (list) => round([...list].sort((a, b) => a - b)[5]);
      console.log(`  of which the store and views' update ${median(result.scriptMs)} ms and the layout ` +
                  `${median(result.layoutMs)} ms (medians)`);
      const met = result.scrollTask <= 50 && result.takeTask <= 50;
      console.log(`  goal (no task over 50 ms scrolling and taking a message): ${met ? 'met' : 'missed'}`);
    },
  });
});
