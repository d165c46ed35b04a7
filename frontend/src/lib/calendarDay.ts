// Calendar days as the text "YYYY-MM-DD", reckoned in UTC so that no time zone moves a day.

const kDayForm = /^(\d{4})-(\d{2})-(\d{2})$/;
const kDayMs = 86_400_000;

/** Midnight UTC of the day the text names, or null: a day that does not exist (2026-02-30) is no day. */
export function calendarDay(text: string): Date | null {
  const parts = kDayForm.exec(text);
  if (parts === null) return null;
  const [year, month, day] = parts.slice(1).map(Number) as [number, number, number];
  const date = new Date(Date.UTC(year, month - 1, day));
  date.setUTCFullYear(year); // years below 100 are not the 1900s
  const real = date.getUTCFullYear() === year && date.getUTCMonth() === month - 1 && date.getUTCDate() === day;
  return real ? date : null;
}

export function dayText(date: Date): string {
  return date.toISOString().slice(0, 10);
}

/** The local calendar's today, as a day. */
export function today(now = new Date()): string {
  return dayText(new Date(Date.UTC(now.getFullYear(), now.getMonth(), now.getDate())));
}

export function shiftDays(day: string, by: number): string {
  const date = calendarDay(day);
  return date === null ? day : dayText(new Date(date.getTime() + by * kDayMs));
}

/** The same day of another month, kept inside that month (31 January plus a month is 28 or 29 February). */
export function shiftMonths(day: string, by: number): string {
  const date = calendarDay(day);
  if (date === null) return day;
  const first = new Date(Date.UTC(date.getUTCFullYear(), date.getUTCMonth() + by, 1));
  const last = new Date(Date.UTC(first.getUTCFullYear(), first.getUTCMonth() + 1, 0)).getUTCDate();
  first.setUTCDate(Math.min(date.getUTCDate(), last));
  return dayText(first);
}

/** The weeks (Monday first) that show the month of `day`, each day with whether it lies in that month. */
export function monthWeeks(day: string): { day: string; inMonth: boolean }[][] {
  const date = calendarDay(day);
  if (date === null) return [];
  const first = new Date(Date.UTC(date.getUTCFullYear(), date.getUTCMonth(), 1));
  const start = first.getTime() - ((first.getUTCDay() + 6) % 7) * kDayMs;
  const weeks: { day: string; inMonth: boolean }[][] = [];
  for (let at = start; weeks.length === 0 || new Date(at).getUTCMonth() === first.getUTCMonth();) {
    const week = Array.from({ length: 7 }, (_, index) => {
      const shown = new Date(at + index * kDayMs);
      return { day: dayText(shown), inMonth: shown.getUTCMonth() === first.getUTCMonth() };
    });
    weeks.push(week);
    at += 7 * kDayMs;
  }
  return weeks;
}

export function monthTitle(day: string): string {
  const date = calendarDay(day);
  return date === null ? '' : date.toLocaleDateString('en-US', { month: 'long', year: 'numeric', timeZone: 'UTC' });
}
