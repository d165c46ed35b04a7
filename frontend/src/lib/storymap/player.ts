// The walkthrough player of one viewer: which step is lit, whether it plays, at what speed.
import { reactive } from 'vue';

export const kStepMs = 4200;
const kProgressMs = 100;

export interface PlayerState {
  step: number;
  playing: boolean;
  speed: number;
  progress: number;
}

export interface Player {
  state: PlayerState;
  toggle(): void;
  goTo(step: number): void;
  next(): void;
  previous(): void;
  cycleSpeed(): void;
  stop(): void;
  stepMs(): number;
}

const kNextSpeed: Readonly<Record<number, number>> = { 1: 2, 2: 0.5, 0.5: 1 };

export function createPlayer(stepCount: () => number): Player {
  const state = reactive<PlayerState>({ step: -1, playing: false, speed: 1, progress: 0 });
  let startedAt = 0;
  let stepTimer: ReturnType<typeof setTimeout> | null = null;
  let progressTimer: ReturnType<typeof setInterval> | null = null;

  const stepMs = (): number => kStepMs / state.speed;

  function clearTimers(): void {
    if (stepTimer !== null) clearTimeout(stepTimer);
    if (progressTimer !== null) clearInterval(progressTimer);
    stepTimer = null;
    progressTimer = null;
  }

  function restartStep(): void {
    startedAt = Date.now();
    state.progress = 0;
  }

  function schedule(): void {
    clearTimers();
    if (!state.playing) return;
    stepTimer = setTimeout(stepEnded, stepMs());
    progressTimer = setInterval(() => {
      state.progress = Math.min(1, (Date.now() - startedAt) / stepMs());
    }, kProgressMs);
  }

  function stepEnded(): void {
    if (state.step >= stepCount() - 1) {
      state.playing = false;
      state.step = -1;
      clearTimers();
      return;
    }
    state.step += 1;
    restartStep();
    schedule();
  }

  function toggle(): void {
    if (state.playing) return stop();
    const count = stepCount();
    if (count === 0) return;
    state.playing = true;
    if (state.step < 0 || state.step >= count - 1) state.step = 0;
    restartStep();
    schedule();
  }

  function goTo(step: number): void {
    state.step = Math.max(-1, Math.min(stepCount() - 1, step));
    restartStep();
    if (state.playing) schedule();
  }

  function stop(): void {
    state.playing = false;
    clearTimers();
  }

  function cycleSpeed(): void {
    state.speed = kNextSpeed[state.speed] ?? 1;
    if (!state.playing) return;
    restartStep();
    schedule();
  }

  return {
    state,
    toggle,
    goTo,
    next: () => goTo(state.step + 1),
    previous: () => goTo(state.step - 1),
    cycleSpeed,
    stop,
    stepMs,
  };
}
