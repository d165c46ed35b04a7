import { describe, expect, it } from 'vitest';
import { planUsage, usageLine } from './usage';

describe('usage line', () => {
  it.each<[Record<string, number>, number, string]>([
    [{ input: 1234, output: 56 }, 400, '1.2k in · 56 out · 1s'],
    [{ input: 12345, output: 1000, cacheRead: 0, cacheWrite: 0 }, 2600, '12k in · 1.0k out · 3s'],
    [{ input: 10, cacheRead: 500, cacheWrite: 490, output: 9999 }, 0, '1.0k in · 10.0k out · 1s'],
  ])('%j', (usage, duration, line) => {
    expect(usageLine({ usage, startedAt: 1000, endedAt: 1000 + duration })?.line).toBe(line);
  });

  it('nothing without usage', () => expect(usageLine({ startedAt: 0, endedAt: 5 })).toBeNull());
});

describe('plan usage', () => {
  it.each<[unknown, string | null]>([
    [
      { unifiedWindows: { five_hour: { utilization: 0.416 }, seven_day: { utilization: 0.1 } } },
      'Plan usage 5h 42% · 7d 10%',
    ],
    [
      { unifiedWindows: { seven_day_opus: { utilization: 0.5 }, other: { utilization: 'x' } } },
      'Plan usage seven day opus 50%',
    ],
    [{ unifiedWindows: {} }, null],
    [null, null],
  ])('%j', (limits, text) => expect(planUsage(limits as Record<string, unknown> | null)).toBe(text));
});
