// The command palette's search: how well an item's label and hint match the typed
// query, and which items are shown in which order.

export type PaletteGroup = 'Tables' | 'Connections' | 'Saved queries' | 'Recent queries' | 'Actions' | 'Themes';

export interface PaletteItem {
  group: PaletteGroup;
  label: string;
  hint: string;
  /** What running it does; the palette itself does not look inside. */
  run: () => void;
}

/** 100 for a prefix, 80 for a word prefix, 60 for a substring, 20 for a subsequence, 0 otherwise; 1 for no query. */
export function matchScore(text: string, query: string): number {
  const needle = query.trim().toLowerCase();
  if (needle === '') return 1;
  const haystack = text.toLowerCase();
  if (haystack.startsWith(needle)) return 100;
  if (haystack.split(/[\s_./-]+/).some((word) => word.startsWith(needle))) return 80;
  if (haystack.includes(needle)) return 60;
  let position = 0;
  for (const char of haystack) {
    if (char === needle[position]) position += 1;
    if (position === needle.length) return 20;
  }
  return 0;
}

/** The larger of the label's score and the hint's score less 10. */
export function itemScore(item: Pick<PaletteItem, 'label' | 'hint'>, query: string): number {
  return Math.max(matchScore(item.label, query), matchScore(item.hint, query) - 10);
}

const kEmptyQueryLimit = 40;
const kShownLimit = 60;

/** Matching items, best first (ties keep their order); 40 at most for an empty query, 60 in any case. */
export function rankItems<T extends Pick<PaletteItem, 'label' | 'hint'>>(items: readonly T[], query: string): T[] {
  const scored = items
    .map((item, index) => ({ item, index, score: itemScore(item, query) }))
    .filter((entry) => entry.score > 0)
    .sort((left, right) => right.score - left.score || left.index - right.index)
    .map((entry) => entry.item);
  return scored.slice(0, query.trim() === '' ? kEmptyQueryLimit : kShownLimit);
}

/** Shown items under their group, groups in the order they first occur. */
export function groupItems<T extends Pick<PaletteItem, 'group'>>(
  items: readonly T[],
): { group: PaletteGroup; items: T[] }[] {
  const groups: { group: PaletteGroup; items: T[] }[] = [];
  for (const item of items) {
    const found = groups.find((entry) => entry.group === item.group);
    if (found) found.items.push(item);
    else groups.push({ group: item.group, items: [item] });
  }
  return groups;
}

/** A history entry's SQL as a palette label: white space runs made single, cut to 90 characters. */
export function historyLabel(sql: string): string {
  const flat = sql.replace(/\s+/g, ' ').trim();
  return flat.length > 90 ? `${flat.slice(0, 90)}…` : flat;
}
