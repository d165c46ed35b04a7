import { describe, expect, it } from 'vitest';
import { calendarDay, monthWeeks, shiftDays, shiftMonths, today } from './calendarDay';

describe('calendar days', () => {
  it.each([
    ['2026-12-28', '2026-12-28T00:00:00.000Z'],
    ['2028-02-29', '2028-02-29T00:00:00.000Z'],
    ['0099-01-01', '0099-01-01T00:00:00.000Z'],
    ['2026-02-29', null],
    ['2026-02-30', null],
    ['2026-04-31', null],
    ['2026-13-01', null],
    ['2026-00-10', null],
    ['2026-1-5', null],
    [' 2026-01-05', null],
    ['', null],
  ])('reads %j as %s', (text, iso) => {
    expect(calendarDay(text)?.toISOString() ?? null).toBe(iso);
  });

  it('moves by days and months across the ends of months and years', () => {
    expect(shiftDays('2026-12-31', 1)).toBe('2027-01-01');
    expect(shiftDays('2026-03-01', -1)).toBe('2026-02-28');
    expect(shiftMonths('2026-01-31', 1)).toBe('2026-02-28');
    expect(shiftMonths('2028-03-31', -1)).toBe('2028-02-29');
    expect(shiftMonths('2026-12-15', 1)).toBe('2027-01-15');
  });

  it('lays a month out in whole weeks from Monday', () => {
    const december = monthWeeks('2026-12-28');
    expect(december.map((week) => week[0]!.day)).toEqual([
      '2026-11-30',
      '2026-12-07',
      '2026-12-14',
      '2026-12-21',
      '2026-12-28',
    ]);
    expect(december.flat().filter((cell) => cell.inMonth)).toHaveLength(31);
    // A February that begins on a Monday fills exactly four rows.
    expect(monthWeeks('2027-02-10').map((week) => week[0]!.day)).toEqual([
      '2027-02-01',
      '2027-02-08',
      '2027-02-15',
      '2027-02-22',
    ]);
  });

  it("takes today from the local calendar, not from UTC's", () => {
    expect(today(new Date(2026, 11, 28, 23, 59))).toBe('2026-12-28');
    expect(today(new Date(2026, 11, 29, 0, 1))).toBe('2026-12-29');
  });
});
