// Reading error values: the one line shown to the user, and the checks that
// decide a repeat or a confirmation. Errors reach callers unchanged; these only read them.

import type { AppError } from './types';

function nonEmptyString(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

function field(error: unknown, name: keyof AppError): unknown {
  return typeof error === 'object' && error !== null ? (error as Record<string, unknown>)[name] : undefined;
}

/** The one line the page shows for any error value: message and detail joined by " — ". */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null) {
    const parts = [nonEmptyString(field(error, 'message')), nonEmptyString(field(error, 'detail'))].filter(
      (part): part is string => part !== null,
    );
    if (parts.length > 0) return parts.join(' — ');
  }
  return String(error);
}

const kLostWords = ['closed', 'reset', 'broken', 'lost', 'terminat', 'gone away', 'unexpectedly', 'eof', 'aborted'];

/** Whether the error says that the database connection went away under the call. */
export function isConnectionLost(error: unknown): boolean {
  const text = errorText(error).toLowerCase();
  if (text.includes('gone away')) return true;
  const aboutConnection = field(error, 'kind') === 'connectionFailed' || text.includes('connection');
  return aboutConnection && kLostWords.some((word) => text.includes(word));
}

/**
 * Runs `call`, and once more at once when it failed with a lost connection: the
 * back end opens a new connection by itself, so no pause or reconnect comes between.
 */
export async function retryOnConnectionLoss<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (error) {
    if (!isConnectionLost(error)) throw error;
    return call();
  }
}

/** The file or value changed under the edit since the page read it. */
export function isConflict(error: unknown): boolean {
  return field(error, 'kind') === 'conflictOnCommit';
}

/** The back end refused to change a production connection without a confirmation. */
export function needsProductionConfirmation(error: unknown): boolean {
  return field(error, 'detail') === 'confirm-production';
}
