// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { healthStep, type HealthState } from './healthWatch';

describe('healthStep', () => {
  it('marks dead at the second failure and reconnects at the 2nd, 7th and 12th', () => {
    let state: HealthState = { health: 'live', failures: 0 };
    const reconnects: number[] = [];
    for (let failure = 1; failure <= 12; failure += 1) {
      const step = healthStep(state, false);
      state = step.state;
      if (step.reconnect) reconnects.push(failure);
      expect(state.health).toBe(failure >= 2 ? 'dead' : 'live');
    }
    expect(reconnects).toEqual([2, 7, 12]);
    expect(healthStep(state, true).state).toEqual({ health: 'live', failures: 0 });
  });
});
