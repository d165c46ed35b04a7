// Local storage that never stops the interface: a failing or full storage, or a
// value that does not parse, reads as nothing.

export const kStoragePrefix = 'trelvane.';

/** The stored text under `key`, or null when it is missing or storage fails. */
export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** The parsed JSON under `key`, or undefined when it is missing or does not parse. */
export function readStoredJson(key: string): unknown {
  const text = readStored(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/** Stores `value` under `key`; answers whether storage took it. */
export function writeStored(key: string, value: string): boolean {
  try {
    globalThis.localStorage?.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

/** Removes `key`; a failing storage changes nothing. */
export function removeStored(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // nothing to do
  }
}
