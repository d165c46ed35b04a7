import { describe, expect, it } from 'vitest';
import { clearOffered, emptyText, moreLabel, outcomeText, paramsText, relativeTime } from './history';

describe('relative times', () => {
  const now = Date.UTC(2026, 5, 15, 12);
  it.each([
    [10_000, 'just now'],
    [44_000, 'just now'],
    [45_000, '1m ago'],
    [59 * 60_000, '59m ago'],
    [3_600_000, '1h ago'],
    [23 * 3_600_000, '23h ago'],
    [86_400_000, '1d ago'],
    [6 * 86_400_000, '6d ago'],
  ])('%i ms ago reads %s', (ago, text) => {
    expect(relativeTime(now - ago, now)).toBe(text);
  });

  it('gives the local date from a week on', () => {
    const then = now - 7 * 86_400_000;
    expect(relativeTime(then, now)).toBe(new Date(then).toLocaleDateString());
  });
});

describe('an entry', () => {
  const base = { connectionId: 'c', sql: 'select 1', startedAtMs: 0, durationMs: 12 };
  it.each([
    [{ ...base, status: 'error' as const, error: 'no such table' }, 'error', ' · no such table'],
    [{ ...base, status: 'error' as const }, 'error', ''],
    [{ ...base, status: 'ok' as const, rowCount: 12345 }, '12 ms', ` · ${(12345).toLocaleString()} rows`],
    [{ ...base, status: 'ok' as const, rowCount: null }, '12 ms', ''],
  ])('shows its outcome (%#)', (entry, head, tail) => {
    expect(outcomeText(entry)).toEqual({ head, tail });
  });

  it('lists its parameters, NULL for a missing value', () => {
    expect(
      paramsText([
        { name: 'id', type: 'int', value: 7 },
        { name: 'who', type: 'text', value: 'ann' },
        { name: 'at', type: 'date', value: null },
        { name: 'tags', type: 'text[]', value: ['a', 'b'] },
      ]),
    ).toBe('id = 7, who = ann, at = NULL, tags = ["a","b"]');
    expect(paramsText(undefined)).toBe('');
  });
});

describe('the list', () => {
  it.each([
    [3, '', 'all', true],
    [0, '', 'all', false],
    [3, 'select', 'all', false],
    [3, '  ', 'all', true],
    [3, '', 'error', false],
    [3, '', 'ok', false],
  ] as const)('offers clearing with %i shown, search %j, status %s: %s', (shown, search, status, offered) => {
    expect(clearOffered(shown, search, status)).toBe(offered);
  });

  it('says why it is empty', () => {
    expect(emptyText('', 'all')).toBe('No history yet.');
    expect(emptyText('x', 'all')).toBe('Nothing in the history matches.');
    expect(emptyText('', 'ok')).toBe('Nothing in the history matches.');
  });

  it('pages 230 entries by 100', () => {
    expect(moreLabel(100, 230)).toBe('Show more (130 older)');
    expect(moreLabel(200, 230)).toBe('Show more (30 older)');
    expect(moreLabel(230, 230)).toBeNull();
  });
});
