// The icons of lanes and table cards: line drawings on a 24-unit grid.
import { kIconPaths } from '../../shell/iconPaths';

// prettier-ignore
const kMapIcons: Readonly<Record<string, readonly string[]>> = {
  user: ['M12 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8z', 'M4 20c1-4 4-6 8-6s7 2 8 6'],
  users: ['M9 5a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0-7z', 'M2 20c.8-3.5 3.4-5.5 7-5.5s6.2 2 7 5.5', 'M16 5.5a3 3 0 0 1 0 6', 'M18 14.5c2 .7 3.4 2.5 4 5.5'],
  shield: ['M12 3l8 3v6c0 5-3.5 8-8 9c-4.5-1-8-4-8-9V6z'],
  key: kIconPaths.key ?? [],
  lock: kIconPaths.lock ?? [],
  building: ['M5 21V4h10v17', 'M15 9h4v12', 'M3 21h18', 'M8 8h2', 'M8 12h2', 'M8 16h2'],
  store: ['M4 9l1.5-5h13L20 9', 'M4 9h16v2a3 3 0 0 1-6 0a3 3 0 0 1-4 0a3 3 0 0 1-6 0z', 'M5 13v8h14v-8', 'M10 21v-5h4v5'],
  money: ['M3 7h18v10H3z', 'M12 9.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5z', 'M6 10v4', 'M18 10v4'],
  card: ['M3 6h18v12H3z', 'M3 10h18', 'M7 15h4'],
  invoice: ['M6 3h12v18l-3-2l-3 2l-3-2l-3 2z', 'M9 8h6', 'M9 12h6', 'M9 16h3'],
  cart: ['M3 4h2l2.5 11h10L20 8H6.5', 'M9 19a1 1 0 1 0 0 .1z', 'M17 19a1 1 0 1 0 0 .1z'],
  box: ['M12 3l8 4.5v9L12 21l-8-4.5v-9z', 'M4 7.5l8 4.5l8-4.5', 'M12 12v9'],
  truck: ['M2 6h12v10H2z', 'M14 10h4l3 3v3h-7', 'M6 18a1.5 1.5 0 1 0 0 .1z', 'M17 18a1.5 1.5 0 1 0 0 .1z'],
  tag: ['M3 12V4h8l10 10l-8 8z', 'M7.5 7.5h.1'],
  ticket: ['M3 7h18v3a2 2 0 0 0 0 4v3H3v-3a2 2 0 0 0 0-4z', 'M14 7v10'],
  chat: ['M4 5h16v11H9l-5 4z'],
  mail: ['M3 6h18v12H3z', 'M3 6l9 7l9-7'],
  phone: ['M7 2h10v20H7z', 'M11 18h2'],
  bell: ['M6 16V11a6 6 0 0 1 12 0v5l2 2H4z', 'M10 20a2 2 0 0 0 4 0'],
  calendar: kIconPaths.calendar ?? [],
  clock: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z', 'M12 7v5l3 2'],
  chart: kIconPaths.chart ?? [],
  settings: kIconPaths.settings ?? [],
  file: ['M6 3h8l4 4v14H6z', 'M14 3v4h4'],
  folder: kIconPaths.folder ?? [],
  link: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
  globe: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z', 'M3 12h18', 'M12 3c3 3 3 15 0 18', 'M12 3c-3 3-3 15 0 18'],
  database: kIconPaths.database ?? [],
  layers: ['M12 3l9 5l-9 5l-9-5z', 'M3 13l9 5l9-5'],
  flag: ['M5 21V4', 'M5 4h12l-2 4l2 4H5'],
  table: kIconPaths.table ?? [],
  gear: kIconPaths.settings ?? [],
};

/** The drawing of an icon name: trimmed and lower-cased, the table when unknown or empty. */
export function mapIcon(name: string | null | undefined): readonly string[] {
  return kMapIcons[(name ?? '').trim().toLowerCase()] ?? kMapIcons.table!;
}

export const kLaneColours = ['#10b981', '#8b5cf6', '#f59e0b', '#3b82f6', '#ec4899', '#14b8a6'] as const;
export const kRoutineColour = '#ec4899';

export function laneColour(index: number): string {
  return kLaneColours[((index % kLaneColours.length) + kLaneColours.length) % kLaneColours.length]!;
}
