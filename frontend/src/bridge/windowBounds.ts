// Saved window bounds: used only when every value is a finite number.

import { readStoredJson } from '../lib/storage';
import type { Bounds } from './types';

export const kAssistantWindowKey = 'trelvane.aiWindow';

/** `value` as bounds when x, y, width and height are all finite numbers, else null. */
export function finiteBounds(value: unknown): Bounds | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  const { x, y, width, height } = record;
  const finite = [x, y, width, height].every((part) => typeof part === 'number' && Number.isFinite(part));
  return finite ? { x: x as number, y: y as number, width: width as number, height: height as number } : null;
}

/** The detached assistant window's bounds as it saved them when it docked, or null. */
export function savedAssistantBounds(): Bounds | null {
  return finiteBounds(readStoredJson(kAssistantWindowKey));
}
