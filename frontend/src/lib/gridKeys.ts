// The display text of the grids' modified keys, by platform.

import { pagePlatform, type Platform } from './platform';

/** "⌘" on a Mac, "Ctrl" elsewhere. */
export function modKeyText(platform: Platform = pagePlatform()): string {
  return platform === 'mac' ? '⌘' : 'Ctrl';
}

/** A combo such as "mod+s" as the page shows it: "Ctrl+S", "⌘+S". */
export function comboText(combo: string, platform: Platform = pagePlatform()): string {
  return combo
    .split('+')
    .map((part) =>
      part === 'mod'
        ? modKeyText(platform)
        : part.length === 1
          ? part.toUpperCase()
          : part[0]!.toUpperCase() + part.slice(1),
    )
    .join('+');
}
