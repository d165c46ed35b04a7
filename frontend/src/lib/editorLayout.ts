// The editor layout of one connection: a tree of splits whose leaves are tab groups.
// Plain JSON so that the session can save it. The operations mutate the layout they
// are given; every one that can break an invariant ends with `normalise`.

export type SplitDir = 'row' | 'col';
export type Side = 'left' | 'right' | 'top' | 'bottom';

export type LayoutNode =
  { kind: 'group'; id: string } | { kind: 'split'; dir: SplitDir; children: LayoutNode[]; sizes: number[] };

export interface TabGroup {
  id: string;
  /** Keys in strip order. */
  tabs: string[];
  active: string | null;
  /** Most recently activated first. */
  mru: string[];
}

export interface EditorLayout {
  root: LayoutNode;
  groups: Record<string, TabGroup>;
  focused: string;
}

let groupCounter = 0;

export function newGroupId(): string {
  groupCounter += 1;
  return `g${Date.now().toString(36)}${groupCounter.toString(36)}`;
}

function emptyGroup(id: string, tabs: string[] = []): TabGroup {
  return { id, tabs, active: tabs[0] ?? null, mru: tabs.slice(0, 1) };
}

/** One group holding `keys`, `active` in front when it is among them. */
export function createLayout(keys: readonly string[], active: string | null = null): EditorLayout {
  const id = newGroupId();
  const group = emptyGroup(id, [...keys]);
  if (active !== null && keys.includes(active)) activateInGroup(group, active);
  return { root: { kind: 'group', id }, groups: { [id]: group }, focused: id };
}

export function activateInGroup(group: TabGroup, key: string): void {
  group.active = key;
  group.mru = [key, ...group.mru.filter((candidate) => candidate !== key)];
}

export function removeFromGroup(group: TabGroup, key: string): void {
  const index = group.tabs.indexOf(key);
  if (index < 0) return;
  group.tabs.splice(index, 1);
  group.mru = group.mru.filter((candidate) => candidate !== key);
  if (group.active !== key) return;
  const fromMru = group.mru.find((candidate) => group.tabs.includes(candidate));
  group.active = fromMru ?? group.tabs[Math.min(index, group.tabs.length - 1)] ?? null;
  if (group.active !== null && !group.mru.includes(group.active)) group.mru.unshift(group.active);
}

/** Group ids in tree order: depth first, left to right. */
export function groupOrder(layout: EditorLayout): string[] {
  const order: string[] = [];
  const walk = (node: LayoutNode): void => {
    if (node.kind === 'group') order.push(node.id);
    else node.children.forEach(walk);
  };
  walk(layout.root);
  return order;
}

export function groupOf(layout: EditorLayout, key: string): TabGroup | null {
  return Object.values(layout.groups).find((group) => group.tabs.includes(key)) ?? null;
}

function divideBySum(sizes: number[]): number[] {
  const sum = sizes.reduce((total, size) => total + size, 0);
  return sizes.map((size) => size / (sum === 0 ? 1 : sum));
}

function prune(node: LayoutNode, groups: Record<string, TabGroup>, seen: Set<string>): LayoutNode | null {
  if (node.kind === 'group') {
    if (!(node.id in groups) || seen.has(node.id)) return null;
    seen.add(node.id);
    return node;
  }
  const children: LayoutNode[] = [];
  const sizes: number[] = [];
  node.children.forEach((child, index) => {
    const kept = prune(child, groups, seen);
    const size = node.sizes[index] ?? 0;
    if (kept === null) return;
    if (kept.kind === 'split' && kept.dir === node.dir) {
      kept.children.forEach((grandchild, inner) => {
        children.push(grandchild);
        sizes.push(size * (kept.sizes[inner] ?? 0));
      });
      return;
    }
    children.push(kept);
    sizes.push(size);
  });
  if (children.length === 0) return null;
  if (children.length === 1) return children[0] ?? null;
  return { kind: 'split', dir: node.dir, children, sizes: divideBySum(sizes) };
}

/** Restores the invariants: no empty group unless all are, no lone or same-direction nested split. */
export function normalise(layout: EditorLayout): void {
  const oldOrder = groupOrder(layout);
  const inTree = oldOrder.filter((id) => id in layout.groups);
  const tabCount = (id: string): number => layout.groups[id]?.tabs.length ?? 0;
  const allEmpty = inTree.every((id) => tabCount(id) === 0);
  const keep = new Set(allEmpty ? inTree.slice(0, 1) : inTree.filter((id) => tabCount(id) > 0));
  for (const id of Object.keys(layout.groups)) if (!keep.has(id)) delete layout.groups[id];
  const pruned = prune(layout.root, layout.groups, new Set());
  if (pruned !== null) {
    layout.root = pruned;
  } else {
    const id = Object.keys(layout.groups)[0] ?? newGroupId();
    layout.groups[id] ??= emptyGroup(id);
    layout.root = { kind: 'group', id };
  }
  const order = groupOrder(layout);
  if (!order.includes(layout.focused)) {
    const oldIndex = oldOrder.indexOf(layout.focused);
    layout.focused = (oldIndex < 0 ? order[0] : order[Math.max(0, Math.min(oldIndex - 1, order.length - 1))]) ?? '';
  }
}

/** Drops keys that are gone, then files every present key that lies in no group into the focused group. */
export function reconcile(layout: EditorLayout, keys: readonly string[]): void {
  const present = new Set(keys);
  for (const group of Object.values(layout.groups)) {
    for (const key of [...group.tabs]) if (!present.has(key)) removeFromGroup(group, key);
  }
  normalise(layout);
  const focused = layout.groups[layout.focused];
  if (focused === undefined) return;
  for (const key of keys) {
    if (groupOf(layout, key) !== null) continue;
    focused.tabs.push(key);
    if (focused.active === null) activateInGroup(focused, key);
  }
}

/** Shows `key`: its group is focused; a key in no group opens right after the focused group's active tab. */
export function reveal(layout: EditorLayout, key: string): void {
  const holder = groupOf(layout, key);
  if (holder !== null) {
    layout.focused = holder.id;
    activateInGroup(holder, key);
    return;
  }
  const target = layout.groups[layout.focused] ?? layout.groups[groupOrder(layout)[0] ?? ''];
  if (target === undefined) return;
  const activeIndex = target.active === null ? -1 : target.tabs.indexOf(target.active);
  target.tabs.splice(activeIndex < 0 ? target.tabs.length : activeIndex + 1, 0, key);
  activateInGroup(target, key);
  layout.focused = target.id;
}

export function selectGroup(layout: EditorLayout, groupId: string, key?: string): void {
  const group = layout.groups[groupId];
  if (group === undefined) return;
  layout.focused = groupId;
  if (key !== undefined && group.tabs.includes(key)) activateInGroup(group, key);
}

export function closeKey(layout: EditorLayout, key: string): void {
  const holder = groupOf(layout, key);
  if (holder === null) return;
  removeFromGroup(holder, key);
  normalise(layout);
}

export function moveKey(layout: EditorLayout, key: string, groupId: string, index: number): void {
  const source = groupOf(layout, key);
  const target = layout.groups[groupId];
  if (source === null || target === undefined) return;
  if (source === target) {
    const from = target.tabs.indexOf(key);
    target.tabs.splice(from, 1);
    const at = from < index ? index - 1 : index;
    target.tabs.splice(Math.max(0, Math.min(at, target.tabs.length)), 0, key);
  } else {
    removeFromGroup(source, key);
    target.tabs.splice(Math.max(0, Math.min(index, target.tabs.length)), 0, key);
  }
  activateInGroup(target, key);
  layout.focused = target.id;
  normalise(layout);
}

function findParent(node: LayoutNode, id: string): { parent: LayoutNode & { kind: 'split' }; index: number } | null {
  if (node.kind === 'group') return null;
  for (let index = 0; index < node.children.length; index += 1) {
    const child = node.children[index];
    if (child === undefined) continue;
    if (child.kind === 'group' && child.id === id) return { parent: node, index };
    const deeper = findParent(child, id);
    if (deeper !== null) return deeper;
  }
  return null;
}

function placeGroup(layout: EditorLayout, targetId: string, group: TabGroup, side: Side): void {
  const dir: SplitDir = side === 'left' || side === 'right' ? 'row' : 'col';
  const after = side === 'right' || side === 'bottom';
  const node: LayoutNode = { kind: 'group', id: group.id };
  layout.groups[group.id] = group;
  const found = findParent(layout.root, targetId);
  if (found !== null && found.parent.dir === dir) {
    const half = (found.parent.sizes[found.index] ?? 0) / 2;
    found.parent.sizes[found.index] = half;
    const at = after ? found.index + 1 : found.index;
    found.parent.children.splice(at, 0, node);
    found.parent.sizes.splice(at, 0, half);
    return;
  }
  const target: LayoutNode = { kind: 'group', id: targetId };
  const split: LayoutNode = {
    kind: 'split',
    dir,
    children: after ? [target, node] : [node, target],
    sizes: [0.5, 0.5],
  };
  if (found === null) layout.root = split;
  else found.parent.children[found.index] = split;
}

/** Moves `key` into a new group beside `groupId`; false when nothing can be split. */
export function splitKey(layout: EditorLayout, key: string, groupId: string, side: Side): boolean {
  const source = groupOf(layout, key);
  const target = layout.groups[groupId];
  if (source === null || target === undefined) return false;
  if (source === target && target.tabs.length === 1) return false;
  removeFromGroup(source, key);
  const group: TabGroup = { id: newGroupId(), tabs: [key], active: key, mru: [key] };
  placeGroup(layout, groupId, group, side);
  layout.focused = group.id;
  normalise(layout);
  return true;
}

/** An empty group beside `groupId`, focused; the caller fills it at once. */
export function addEmptyGroup(layout: EditorLayout, groupId: string, side: Side): string | null {
  if (!(groupId in layout.groups)) return null;
  const group = emptyGroup(newGroupId());
  placeGroup(layout, groupId, group, side);
  layout.focused = group.id;
  return group.id;
}

export function removeGroup(layout: EditorLayout, groupId: string): void {
  const order = groupOrder(layout);
  const position = order.indexOf(groupId);
  if (order.length < 2 || position < 0) return;
  const receiver = layout.groups[order[position === 0 ? 1 : position - 1] ?? ''];
  const removed = layout.groups[groupId];
  if (receiver === undefined || removed === undefined) return;
  receiver.tabs.push(...removed.tabs);
  const firstTab = receiver.tabs[0];
  if (receiver.active === null && firstTab !== undefined) activateInGroup(receiver, firstTab);
  removed.tabs = [];
  removed.mru = [];
  removed.active = null;
  if (layout.focused === groupId) layout.focused = receiver.id;
  normalise(layout);
}

export function resize(layout: EditorLayout, path: readonly number[], sizes: readonly number[]): void {
  let node: LayoutNode | undefined = layout.root;
  for (const index of path) node = node?.kind === 'split' ? node.children[index] : undefined;
  if (node?.kind !== 'split' || node.children.length !== sizes.length) return;
  node.sizes = divideBySum([...sizes]);
}

export function renameKey(layout: EditorLayout, oldKey: string, newKey: string): void {
  for (const group of Object.values(layout.groups)) {
    group.tabs = group.tabs.map((key) => (key === oldKey ? newKey : key));
    group.mru = group.mru.map((key) => (key === oldKey ? newKey : key));
    if (group.active === oldKey) group.active = newKey;
  }
}

function validNode(node: unknown, groups: Record<string, TabGroup>, seen: Set<string>): boolean {
  if (typeof node !== 'object' || node === null) return false;
  const record = node as Record<string, unknown>;
  if (record.kind === 'group') {
    if (typeof record.id !== 'string' || !(record.id in groups) || seen.has(record.id)) return false;
    seen.add(record.id);
    return true;
  }
  if (record.kind !== 'split' || (record.dir !== 'row' && record.dir !== 'col')) return false;
  const { children, sizes } = record;
  if (!Array.isArray(children) || children.length === 0) return false;
  if (!Array.isArray(sizes) || sizes.length !== children.length) return false;
  if (!sizes.every((size) => typeof size === 'number' && Number.isFinite(size))) return false;
  return children.every((child) => validNode(child, groups, seen));
}

/**
 * A layout read from outside (a saved session), its keys passed through `mapKey`
 * (null drops a key); null when it is not a valid layout.
 */
export function checkedLayout(raw: unknown, mapKey: (key: string) => string | null): EditorLayout | null {
  try {
    if (typeof raw !== 'object' || raw === null) return null;
    const record = raw as Record<string, unknown>;
    if (typeof record.groups !== 'object' || record.groups === null || record.root === undefined) return null;
    const groups: Record<string, TabGroup> = {};
    const placed = new Set<string>();
    for (const [id, value] of Object.entries(record.groups as Record<string, unknown>)) {
      const group = value as Record<string, unknown>;
      const mapped = (list: unknown): string[] =>
        (Array.isArray(list) ? list : [])
          .map((key) => (typeof key === 'string' ? mapKey(key) : null))
          .filter((key): key is string => key !== null);
      // A key lies in one group only: a second mention is dropped.
      const tabs = [...new Set(mapped(group.tabs))].filter((key) => !placed.has(key));
      tabs.forEach((key) => placed.add(key));
      const active = typeof group.active === 'string' ? mapKey(group.active) : null;
      groups[id] = {
        id,
        tabs,
        active: active !== null && tabs.includes(active) ? active : (tabs[0] ?? null),
        mru: mapped(group.mru).filter((key) => tabs.includes(key)),
      };
    }
    const root = JSON.parse(JSON.stringify(record.root)) as LayoutNode;
    if (!validNode(root, groups, new Set())) return null;
    const layout: EditorLayout = { root, groups, focused: '' };
    const order = groupOrder(layout);
    for (const id of Object.keys(groups)) if (!order.includes(id)) delete groups[id];
    layout.focused =
      typeof record.focused === 'string' && order.includes(record.focused) ? record.focused : (order[0] ?? '');
    normalise(layout);
    return layout;
  } catch {
    return null;
  }
}
