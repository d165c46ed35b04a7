// The token counts under a finished answer and the plan usage in the footer.

function tokens(value: number): string {
  if (value < 1000) return String(value);
  return value < 10_000 ? `${(value / 1000).toFixed(1)}k` : `${Math.round(value / 1000)}k`;
}

const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** "<in> in · <out> out · <seconds>s", or null without usage. */
export function usageLine(turn: {
  usage?: Record<string, unknown>;
  startedAt: number;
  endedAt?: number;
}): { line: string; title: string } | null {
  if (turn.usage === undefined || turn.usage === null) return null;
  const { input, output, cacheRead, cacheWrite } = turn.usage;
  const total = num(input) + num(cacheRead) + num(cacheWrite);
  const seconds = Math.max(1, Math.round(((turn.endedAt ?? turn.startedAt) - turn.startedAt) / 1000));
  return {
    line: `${tokens(total)} in · ${tokens(num(output))} out · ${seconds}s`,
    title: `input ${num(input)} · cache read ${num(cacheRead)} · cache write ${num(cacheWrite)} · output ${num(output)} tokens — counts toward your Claude plan's usage limits`,
  };
}

/** "Plan usage 5h 42% · 7d 10%" from the limits report, or null when it has no window with a number. */
export function planUsage(limits: Record<string, unknown> | null): string | null {
  const windows = limits?.unifiedWindows;
  if (typeof windows !== 'object' || windows === null) return null;
  const parts: string[] = [];
  for (const [name, value] of Object.entries(windows as Record<string, unknown>)) {
    const utilization = (value as Record<string, unknown> | null)?.utilization;
    if (typeof utilization !== 'number' || !Number.isFinite(utilization)) continue;
    const label = name === 'five_hour' ? '5h' : name === 'seven_day' ? '7d' : name.replace(/_/g, ' ');
    parts.push(`${label} ${Math.round(utilization * 100)}%`);
  }
  return parts.length > 0 ? `Plan usage ${parts.join(' · ')}` : null;
}
