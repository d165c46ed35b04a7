// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { barPercent, formatBytes } from './databaseSizes';

describe('database sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [15 * 1024 * 1024, '15 MB'],
    [3.25 * 1024 ** 3, '3.3 GB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [0, 100, 0],
    [1, 1000, 2],
    [500, 1000, 50],
    [5, 0, 0],
  ])('size %i of largest %i is %i %%', (size, largest, percent) => {
    expect(barPercent(size, largest)).toBe(percent);
  });
});
