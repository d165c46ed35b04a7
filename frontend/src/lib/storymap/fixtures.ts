// Small maps the table-map tests share.
import { asStoryMap, type MapTable, type StoryMap } from './model';

export function table(node: string, lane: string, status = 'in_use', extra: Partial<MapTable> = {}): MapTable {
  return { node, name: node, lane, status, icon: 'table', note: '', ...extra };
}

export function mapOf(parts: Partial<StoryMap>): StoryMap {
  return asStoryMap({ title: 'Orders', lanes: [{ id: 'a', label: 'Sales', icon: 'cart' }], ...parts });
}

export const twoLanes = [
  { id: 'a', label: 'Sales', icon: 'cart' },
  { id: 'b', label: 'People', icon: 'users' },
];
