import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPlayer } from './player';

describe('walkthrough player', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('plays every step for 4200 ms, then stops with no step lit', () => {
    const player = createPlayer(() => 3);
    player.toggle();
    expect(player.state).toMatchObject({ step: 0, playing: true });
    vi.advanceTimersByTime(4199);
    expect(player.state.step).toBe(0);
    vi.advanceTimersByTime(1);
    expect(player.state.step).toBe(1);
    vi.advanceTimersByTime(4200 * 2);
    expect(player.state).toMatchObject({ step: -1, playing: false });
  });

  it('starts again at the first step when played on the last', () => {
    const player = createPlayer(() => 3);
    player.goTo(2);
    player.toggle();
    expect(player.state.step).toBe(0);
  });

  it('does nothing without steps', () => {
    const player = createPlayer(() => 0);
    player.toggle();
    expect(player.state).toMatchObject({ step: -1, playing: false });
  });

  it.each([
    [1, 2100],
    [2, 8400],
    [3, 4200],
  ])('after %i speed changes a step lasts %i ms', (changes, ms) => {
    const player = createPlayer(() => 5);
    player.toggle();
    for (let k = 0; k < changes; k += 1) player.cycleSpeed();
    expect(player.stepMs()).toBe(ms);
    vi.advanceTimersByTime(ms - 1);
    expect(player.state.step).toBe(0);
    vi.advanceTimersByTime(1);
    expect(player.state.step).toBe(1);
  });

  it('fills the lit dot by its progress and clamps stepping', () => {
    const player = createPlayer(() => 2);
    player.toggle();
    vi.advanceTimersByTime(2100);
    expect(player.state.progress).toBeCloseTo(0.5, 1);
    player.toggle();
    player.previous();
    player.previous();
    expect(player.state.step).toBe(-1);
    player.goTo(9);
    expect(player.state.step).toBe(1);
    vi.advanceTimersByTime(10000);
    expect(player.state.step).toBe(1);
  });
});
