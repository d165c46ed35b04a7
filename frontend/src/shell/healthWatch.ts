// One step of the health watch of an open connection.

export type Health = 'live' | 'reconnecting' | 'dead';

export interface HealthState {
  health: Health;
  failures: number;
  reconnectError?: string;
}

/**
 * The state after one ping. From the second failure in a row the connection is
 * dead; a quiet reconnect is tried at the 2nd failure and every fifth after it.
 */
export function healthStep(state: HealthState, pingOk: boolean): { state: HealthState; reconnect: boolean } {
  if (pingOk) return { state: { health: 'live', failures: 0 }, reconnect: false };
  const failures = state.failures + 1;
  if (failures < 2) return { state: { ...state, failures }, reconnect: false };
  return { state: { ...state, health: 'dead', failures }, reconnect: (failures - 2) % 5 === 0 };
}
