// Database sizes in the databases page: the bar width and the size text.

export function formatBytes(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

/** Percent of the largest size, rounded, at least 2 (0 for a size of 0 or when every size is 0). */
export function barPercent(size: number, largest: number): number {
  if (size <= 0 || largest <= 0) return 0;
  return Math.max(2, Math.round((size / largest) * 100));
}
