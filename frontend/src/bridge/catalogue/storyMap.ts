// Story maps: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { LooseRecord, StoryMapTarget } from '../types';
import { row, kRetried } from './rows';
import type { Rows } from './rows';

export interface StoryMapApi {
  list(id: string): Promise<Rows>;
  get(id: string, map: string): Promise<LooseRecord>;
  remove(id: string, map: string): Promise<void>;
  restore(id: string, map: string, index: number): Promise<LooseRecord>;
  followStart(id: string, node: string): Promise<LooseRecord>;
  checkLink(id: string, map: string, link: string): Promise<LooseRecord>;
  openWindow(id: string, map: string, title: string): Promise<void>;
  windowTarget(): Promise<StoryMapTarget>;
}

export const storyMapRows = {
  list: row('storymap_list', ['id']),
  get: row('storymap_get', ['id', 'map']),
  remove: row('storymap_delete', ['id', 'map']),
  restore: row('storymap_restore', ['id', 'map', 'index']),
  followStart: row('storymap_follow_start', ['id', 'node'], kRetried),
  checkLink: row('storymap_check_link', ['id', 'map', 'link'], kRetried),
  openWindow: row('open_storymap_window', ['id', 'map', 'title']),
  windowTarget: row('storymap_window_target', []),
} satisfies RowsFor<StoryMapApi>;
