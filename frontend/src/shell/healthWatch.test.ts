// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { healthStep, offerTrustNewKey, reconnectFailureText, type HealthState } from './healthWatch';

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

describe('reconnect failures', () => {
  it.each<[string[], string | null]>([
    [[], null],
    [['Prod'], 'Could not reconnect: Prod'],
    [['Prod', 'Local files'], 'Could not reconnect: Prod, Local files'],
  ])('going online with %j failing', (names, text) => {
    expect(reconnectFailureText(names)).toBe(text);
  });

  it.each<[string | undefined, boolean, boolean]>([
    ['SSH host key for bastion:22 changed — refusing to connect (possible man-in-the-middle).', true, true],
    ['SSH host key for bastion:22 changed — refusing to connect (possible man-in-the-middle).', false, false],
    ['password authentication failed for user "app"', true, false],
    [undefined, true, false],
  ])('offers to trust a new key after %s (ssh %s): %s', (error, ssh, offered) => {
    expect(offerTrustNewKey(error, ssh)).toBe(offered);
  });
});
