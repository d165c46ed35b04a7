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

/** The reconnect error of the connections that failed to come back after going online, or null. */
export function reconnectFailureText(names: readonly string[]): string | null {
  return names.length > 0 ? `Could not reconnect: ${names.join(', ')}` : null;
}

/** A reconnect that failed on a changed host key of an SSH tunnel can be retried trusting the new key. */
export function offerTrustNewKey(reconnectError: string | null | undefined, usesSsh: boolean): boolean {
  return usesSsh && /host key/i.test(reconnectError ?? '');
}
