// Measures an assistant answer streaming into the real window: the project's fake agent program writes a 100 KB
// answer as 10-byte text deltas (10,240 of them, as fast as it can), and the page records when the whole answer is
// on screen and the gaps between its animation frames while it streams. Reports, per run, the time from the agent's
// last line to the frame that shows the whole answer (the goal: within 500 ms) and the longest main-thread task (the
// goal: none over 50 ms), from the stream's start to half a second after that frame. WebKitGTK has no long-task
// observer, so the page marks where its tasks start and end (a message it posts to itself over and over, each
// script call of events, each frame, each timer and each message of its own) and takes the longest stretch between
// two marks: no task spans one. The longest wait between two of its own messages is printed beside it (tasks queued
// back to back fall in one wait), and the longest frame gap, which also holds the compositor's and the window's time.
// A benchmark, not a test.
//
// With the test servers up (a display, the test PostgreSQL for the chat's connection and WebKitWebDriver):
//   tests/services/run_with_services.sh node bench/assistant_stream_bench.mjs --binary build-release/pelmar \
//       --fake-agent build/tests/fake_agent/fake_agent [--runs 1] [--bytes 102400] [--delta 10] [--word]
import { copyFileSync, readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';

import {
  fakeAgent, find, kStepMs, openAssistantOn, option, runSteps, runWindowTest, setAssistantProgram,
} from '../tests/e2e/harness.mjs';

const kEnterKey = '\uE007'; // WebDriver's Enter
const kRuns = Number(option('--runs', '1'));
const kDeltaBytes = Number(option('--delta', '10'));
const kDeltas = Math.ceil(Number(option('--bytes', '102400')) / kDeltaBytes);
const kAnswerBytes = kDeltas * kDeltaBytes;
// Words and paragraphs, as answers are (each delta ends in a space, every 40th in a blank line); --word: one long
// word instead, the dearest text to lay out.
const kProse = !process.argv.includes('--word');
// The letters the page must show: white space is not counted, as Markdown folds it.
const kAnswerLetters = kProse
  ? Array.from({ length: kDeltas }, (_, index) => kDeltaBytes - (index % 40 === 39 ? 2 : 1)).reduce((a, b) => a + b, 0)
  : kAnswerBytes;

const fakeAgentRun = fakeAgent('bench');

// Runs in the page, started before the message is sent: every animation frame notes its time and the length of
// the last answer; ends one frame after the whole answer was there (that frame follows its paint).
const kWatchScript = `
  const expected = arguments[0];
  const turns = () => document.querySelectorAll('[data-test=ai-turn]');
  const before = turns().length;
  const watch = { frames: [], fullAt: null, paintedAt: null, stalls: [], arrivals: [], handling: 0, handlers: 0, batches: [], batchAt: null, done: null };
  window.__answerWatch = watch;
  // Each event the native side delivers, and each call that delivers a batch of them: how long the page took to
  // apply the batch.
  if (!window.__answerWatchDeliver) {
    window.__answerWatchDeliver = window.__pelmarEvent;
    // The page's own updates (the store's, then the views' patches and watchers) run as microtasks after the
    // batch's script: the time is taken after them.
    const settled = (then) => queueMicrotask(() => queueMicrotask(() => queueMicrotask(then)));
    window.__pelmarEvent = (event, payload) => {
      const started = performance.now();
      const current = window.__answerWatch;
      const opens = current && current.batchAt === null;
      if (opens) current.batchAt = started;
      window.__answerWatchDeliver(event, payload);
      if (current) current.handlers += performance.now() - started;
      if (event === 'ai:event' && current) {
        current.arrivals.push(started);
        if (payload?.type === 'done') current.doneAt = started;
      }
      if (opens) {
        settled(() => {
          const took = performance.now() - current.batchAt;
          current.handling += took;
          current.batches.push(took);
          current.batchAt = null;
        });
      }
    };
  }
  if (window.PerformanceObserver && (PerformanceObserver.supportedEntryTypes ?? []).includes('longtask')) {
    new PerformanceObserver((list) => { for (const entry of list.getEntries()) watch.stalls.push(entry.duration); })
      .observe({ entryTypes: ['longtask'] });
  }
  // The longest task, bounded: the page marks where tasks start and end (each tick, each script call of events, each
  // frame's first callback, each task of a timer or of a message the page posts); no task spans a mark, so the longest
  // stretch between two marks is at least as long as the longest task. A call's script is parsed before its function
  // starts, and a frame's scroll and resize events run before its callbacks: those parts fall in the stretch before
  // it. A stretch is named for the start that opens it.
  watch.longest = { ms: 0, kind: null, at: 0 };
  // Each stretch over 30 ms, with its end and kind: where the long tasks fall.
  watch.longStretches = [];
  watch.lastMark = performance.now();
  watch.lastKind = 'tick';
  watch.parsing = 0;
  if (!window.__answerWatchMark) {
    window.__answerWatchMark = (kind) => {
      const current = window.__answerWatch;
      if (!current) return;
      const now = performance.now();
      const ms = now - current.lastMark;
      if (ms > 30 || ms > current.longest.ms) {
        const opened = current.lastKind;
        const unmarked = opened.endsWith(' end') || opened === 'tick';
        const named = !unmarked ? opened : kind === 'events call' ? 'unmarked, then an events call parsed' : 'unmarked';
        if (ms > current.longest.ms) current.longest = { ms, kind: named, at: now };
        if (ms > 30) current.longStretches.push([now, ms, named]);
      }
      // Right after a tick, the stretch to a call's start is its parsing: what the call's own stretch leaves out.
      if (kind === 'events call' && current.lastKind === 'tick') current.parsing = Math.max(current.parsing, ms);
      current.lastMark = now;
      current.lastKind = kind;
    };
    const mark = window.__answerWatchMark;
    // A task's end comes after its microtasks (the views' patches, then their nextTick callbacks): marked after
    // a few rounds of them.
    const afterMicrotasks = (then, rounds = 4) =>
      queueMicrotask(rounds <= 1 ? then : () => afterMicrotasks(then, rounds - 1));
    const calls = window.__pelmarEvents;
    window.__pelmarEvents = (events) => {
      mark('events call');
      try {
        return calls(events);
      } finally {
        afterMicrotasks(() => mark('events call end'));
      }
    };
    // The frame's rendering update starts with its callbacks, all given the frame's time: the first marks it.
    const request = window.requestAnimationFrame.bind(window);
    let frameTime = null;
    window.requestAnimationFrame = (callback) => request((time) => {
      if (time !== frameTime) {
        frameTime = time;
        mark('frame');
      }
      callback(time);
    });
    // A timer's task (a render the answer put off is one).
    const setTimer = window.setTimeout.bind(window);
    window.setTimeout = (callback, ...rest) => typeof callback !== 'function' ? setTimer(callback, ...rest)
      : setTimer((...args) => {
        mark('timer');
        try {
          return callback(...args);
        } finally {
          afterMicrotasks(() => mark('timer end'));
        }
      }, ...rest);
    // The page's own posted messages (a reveal step is one): each a task of its own.
    const onmessage = Object.getOwnPropertyDescriptor(MessagePort.prototype, 'onmessage');
    Object.defineProperty(MessagePort.prototype, 'onmessage', {
      configurable: true,
      enumerable: onmessage.enumerable,
      get() { return onmessage.get.call(this); },
      set(handler) {
        onmessage.set.call(this, typeof handler !== 'function' || handler.__tick ? handler : function (message) {
          mark('message');
          try {
            return handler.call(this, message);
          } finally {
            afterMicrotasks(() => mark('message end'));
          }
        });
      },
    });
  }
  // The longest wait between two ticks, kept beside it: a tick runs between tasks, but tasks queued back to back
  // (a step, a call, a frame's paint) fall in one wait.
  watch.longestTick = 0;
  watch.longWaits = [];
  const ticks = new MessageChannel();
  let lastTick = performance.now();
  const tick = () => {
    const now = performance.now();
    window.__answerWatchMark('tick');
    watch.longestTick = Math.max(watch.longestTick, now - lastTick);
    if (now - lastTick > 30) watch.longWaits.push([now, now - lastTick]);
    lastTick = now;
    if (!watch.ticksDone) ticks.port2.postMessage(0);
  };
  tick.__tick = true;
  ticks.port1.onmessage = tick;
  ticks.port2.postMessage(0);
  watch.done = new Promise((resolve) => {
    function frame(now) {
      watch.frames.push(now);
      const all = turns();
      const text = all.length > before ? all[all.length - 1].querySelector('[data-test=ai-text]') : null;
      const length = text ? text.textContent.replace(/\\s/g, '').length : 0;
      if (watch.fullAt !== null) {
        watch.paintedAt = performance.timeOrigin + now;
        resolve();
        return;
      }
      if (length >= expected) watch.fullAt = performance.timeOrigin + now;
      requestAnimationFrame(frame);
    }
    requestAnimationFrame(frame);
  });
`;

const kResultScript = `
  const done = arguments[arguments.length - 1];
  const watch = window.__answerWatch;
  // The turn's end (its last render, its save) comes after the paint: tasks are counted half a second longer.
  watch.done.then(() => new Promise((resolve) => setTimeout(resolve, 500))).then(() => {
    watch.ticksDone = true;
    const gaps = watch.frames.slice(1).map((time, index) => time - watch.frames[index]);
    const arrivals = watch.arrivals;
    done({ paintedAt: watch.paintedAt, frames: watch.frames.length, gaps, stalls: watch.stalls,
           events: arrivals.length, eventSpanMs: arrivals.length > 1 ? arrivals[arrivals.length - 1] - arrivals[0] : 0,
           handlingMs: watch.handling, handlersMs: watch.handlers, batches: watch.batches, longestTick: watch.longestTick,
           parsingMs: watch.parsing, longest: { ...watch.longest, at: watch.longest.at - (arrivals[0] ?? 0) },
           longWaits: watch.longWaits.map(([at, ms]) => [at - (arrivals[0] ?? at), ms]),
           longStretches: watch.longStretches.map(([at, ms, kind]) => [at - (arrivals[0] ?? at), ms, kind]),
           doneAfterFirstMs: watch.doneAt === undefined ? null : watch.doneAt - (arrivals[0] ?? 0),
           fullAfterFirstMs: watch.paintedAt - performance.timeOrigin - (arrivals[0] ?? 0),
           longTasksObserved: (PerformanceObserver.supportedEntryTypes ?? []).includes('longtask') });
  });
`;

// The longest main-thread task: the observer's figure where the engine has one, else the longest stretch between
// two marks, with what opened it.
function longestTask(result) {
  return `${result.longestTaskMs.toFixed(0)} ms` + (result.longestKind ? ` (${result.longestKind})` : '');
}

// Wall-clock milliseconds (the page's clock) to the monotonic nanoseconds the fake agent stamps.
function wallToMonotonicNs(wallMs) {
  const nowNs = process.hrtime.bigint();
  const nowWallMs = Date.now();
  return Number(nowNs) - (nowWallMs - wallMs) * 1e6;
}

async function scenario(context) {
  const { driver, work } = context;
  const agent = join(work, 'claude');
  copyFileSync(fakeAgentRun.program, agent);
  const stampFile = join(work, 'last-event.ns');
  const signedIn = { version: '2.1.0', auth: { loggedIn: true, authMethod: 'claude.ai' } };
  fakeAgentRun.play(signedIn);
  const results = [];

  const steps = {
    async openTheChat() {
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      await openAssistantOn(driver, 'bench-ai', 'Bench AI');
      await setAssistantProgram(driver, agent);
      const composer = await find(driver, '[data-test="ai-composer"]');
      await driver.wait(async () => composer.isEnabled(), kStepMs, 'the composer stayed disabled');
    },
    async streamTheAnswers() {
      await driver.manage().setTimeouts({ script: 280_000 });
      for (let run = 1; run <= kRuns; run += 1) {
        fakeAgentRun.play({ ...signedIn, deltas: kDeltas, deltaBytes: kDeltaBytes, prose: kProse, stampFile });
        await driver.executeScript(kWatchScript, kAnswerLetters);
        const sentAt = process.hrtime.bigint();
        await (await find(driver, '[data-test="ai-composer"]')).sendKeys(`Stream run ${run}`, kEnterKey);
        const page = await driver.executeAsyncScript(kResultScript);
        const lastEventNs = Number(readFileSync(stampFile, 'utf8').trim());
        const paintedNs = wallToMonotonicNs(page.paintedAt);
        results.push({
          run,
          afterLastEventMs: (paintedNs - lastEventNs) / 1e6,
          sendToPaintMs: (paintedNs - Number(sentAt)) / 1e6,
          longestFrameGapMs: Math.max(0, ...page.gaps),
          gapsOver50: page.gaps.filter((gap) => gap > 50).length,
          frames: page.frames,
          longestTaskMs: page.longTasksObserved ? Math.max(0, ...page.stalls) : page.longest.ms,
          longestKind: page.longTasksObserved ? null : page.longest.kind,
          longestTickWaitMs: page.longestTick,
          parsingMs: page.parsingMs,
          events: page.events,
          eventSpanMs: page.eventSpanMs,
          handlingMs: page.handlingMs,
          handlersMs: page.handlersMs,
          calls: page.batches.length,
          longestCallMs: Math.max(0, ...page.batches),
          longStretches: page.longStretches,
          longWaits: page.longWaits,
          doneAfterFirstMs: page.doneAfterFirstMs,
          fullAfterFirstMs: page.fullAfterFirstMs,
        });
        await driver.wait(async () => (await driver.findElements({ css: '[data-action="ai-send"]' })).length > 0,
                          kStepMs, 'the turn did not end');
      }
    },
  };
  await runSteps(driver, steps);

  console.log(`answer: ${kAnswerBytes} bytes${kProse ? ' of words and paragraphs' : ', one word,'} in ${kDeltas} ` +
              `deltas of ${kDeltaBytes} bytes, ${kRuns} runs`);
  for (const result of results) {
    console.log(`run ${result.run}: whole answer painted ${result.afterLastEventMs.toFixed(0)} ms after the agent's ` +
                `last line (${result.sendToPaintMs.toFixed(0)} ms after sending); longest frame gap ` +
                `${result.longestFrameGapMs.toFixed(0)} ms, ${result.gapsOver50} gaps over 50 ms in ${result.frames} ` +
                `frames; longest task ${longestTask(result)}, longest wait between two ticks ` +
                `${result.longestTickWaitMs.toFixed(0)} ms`);
    console.log(`  ${result.events} events reached the page over ${result.eventSpanMs.toFixed(0)} ms in ${result.calls} ` +
                `script calls; applying them took ${result.handlingMs.toFixed(0)} ms of it (the event handlers ` +
                `${result.handlersMs.toFixed(0)} ms), the longest call ` +
                `${result.longestCallMs.toFixed(0)} ms; a call's parsing up to ${result.parsingMs.toFixed(0)} ms`);
    const at = (ms) => `${ms >= 0 ? '+' : ''}${ms.toFixed(0)}`;
    const stretches = result.longStretches.map(([end, ms, kind]) => `${ms.toFixed(0)} ms (${kind}) ending at ${at(end)} ms`);
    console.log(`  from the first event: the "done" event at ${at(result.doneAfterFirstMs ?? NaN)} ms, the paint at ` +
                `${at(result.fullAfterFirstMs)} ms; stretches over 30 ms: ${stretches.join(', ') || 'none'}`);
    const waits = result.longWaits.map(([end, ms]) => `${ms.toFixed(0)} ms ending at ${at(end)} ms`);
    console.log(`  waits between two ticks over 30 ms: ${waits.join(', ') || 'none'}`);
  }
  const spread = (key) => {
    const values = results.map((result) => result[key]).sort((a, b) => a - b);
    return `median ${values[Math.floor(values.length / 2)].toFixed(0)} ms (${values[0].toFixed(0)} to ` +
           `${values.at(-1).toFixed(0)})`;
  };
  const met = results.filter((result) => result.afterLastEventMs <= 500 && result.longestTaskMs <= 50).length;
  console.log(`over ${results.length} runs: whole answer painted ${spread('afterLastEventMs')} after the last line; ` +
              `longest task ${spread('longestTaskMs')}; longest wait between two ticks ` +
              `${spread('longestTickWaitMs')}; longest frame gap ${spread('longestFrameGapMs')}; ` +
              `longest call ${spread('longestCallMs')}; ` +
              `the goal met in ${met}; load average ${loadavg().map((load) => load.toFixed(1)).join(', ')}`);
}

await runWindowTest(scenario);
