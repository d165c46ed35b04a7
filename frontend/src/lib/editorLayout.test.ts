import { describe, expect, it } from 'vitest';
import {
  addEmptyGroup,
  checkedLayout,
  closeKey,
  createLayout,
  groupOrder,
  moveKey,
  normalise,
  reconcile,
  removeGroup,
  resize,
  reveal,
  splitKey,
  type EditorLayout,
  type LayoutNode,
} from './editorLayout';

function groupsInOrder(layout: EditorLayout): string[][] {
  return groupOrder(layout).map((id) => layout.groups[id]!.tabs);
}

/** A row of groups holding the given tabs, the first focused. */
function rowOf(...tabSets: string[][]): EditorLayout {
  const layout = createLayout(tabSets[0]!);
  let previous = layout.focused;
  for (const tabs of tabSets.slice(1)) {
    const id = addEmptyGroup(layout, previous, 'right')!;
    layout.groups[id]!.tabs = [...tabs];
    layout.groups[id]!.active = tabs[0] ?? null;
    previous = id;
  }
  layout.focused = groupOrder(layout)[0]!;
  normalise(layout);
  return layout;
}

describe('closing tabs', () => {
  it('removes the emptied one of two groups, and keeps one empty group when the last tab goes', () => {
    const layout = rowOf(['a'], ['b']);
    closeKey(layout, 'a');
    expect(groupsInOrder(layout)).toEqual([['b']]);
    expect(layout.root.kind).toBe('group');
    closeKey(layout, 'b');
    expect(groupsInOrder(layout)).toEqual([[]]);
    expect(layout.groups[layout.focused]!.active).toBeNull();
  });

  it('activates the most recently used tab left in the group', () => {
    const layout = createLayout(['a', 'b', 'c']);
    const group = layout.groups[layout.focused]!;
    reveal(layout, 'c');
    reveal(layout, 'a');
    closeKey(layout, 'a');
    expect(group.active).toBe('c');
  });
});

describe('splitting', () => {
  it('does nothing for the only tab of its own group', () => {
    const layout = rowOf(['a'], ['b']);
    const first = groupOrder(layout)[0]!;
    expect(splitKey(layout, 'a', first, 'right')).toBe(false);
    expect(groupsInOrder(layout)).toEqual([['a'], ['b']]);
  });

  it('splits beside another group into a third group', () => {
    const layout = rowOf(['a'], ['b']);
    const second = groupOrder(layout)[1]!;
    expect(splitKey(layout, 'a', second, 'right')).toBe(true);
    expect(groupsInOrder(layout)).toEqual([['b'], ['a']]);
    const three = rowOf(['a', 'c'], ['b']);
    splitKey(three, 'c', groupOrder(three)[1]!, 'right');
    expect(groupsInOrder(three)).toEqual([['a'], ['b'], ['c']]);
  });

  it('adds siblings to a row instead of nesting, halving the target each time', () => {
    const layout = createLayout(['a', 'b', 'c']);
    const first = layout.focused;
    splitKey(layout, 'b', first, 'right');
    splitKey(layout, 'c', first, 'right');
    const root = layout.root as Extract<LayoutNode, { kind: 'split' }>;
    expect(root.kind).toBe('split');
    expect(root.children.every((child) => child.kind === 'group')).toBe(true);
    expect(root.sizes).toEqual([0.25, 0.25, 0.5]);
    expect(groupsInOrder(layout)).toEqual([['a'], ['c'], ['b']]);
  });

  it('nests a split of the other direction', () => {
    const layout = createLayout(['a', 'b', 'c']);
    splitKey(layout, 'b', layout.focused, 'right');
    splitKey(layout, 'c', layout.focused, 'bottom');
    const root = layout.root as Extract<LayoutNode, { kind: 'split' }>;
    expect(root.dir).toBe('row');
    expect(root.children[1]).toMatchObject({ kind: 'split', dir: 'col' });
  });
});

describe('groups and keys', () => {
  it('moves the tabs of a removed first group to the end of the second', () => {
    const layout = rowOf(['a', 'b'], ['c'], ['d']);
    removeGroup(layout, groupOrder(layout)[0]!);
    expect(groupsInOrder(layout)).toEqual([['c', 'a', 'b'], ['d']]);
  });

  it('opens a new key right after the active tab of the focused group', () => {
    const layout = createLayout(['a', 'b', 'c', 'd'], 'b');
    reveal(layout, 'n');
    expect(groupsInOrder(layout)).toEqual([['a', 'b', 'n', 'c', 'd']]);
    expect(layout.groups[layout.focused]!.active).toBe('n');
  });

  it('reconciles with the current keys', () => {
    const layout = rowOf(['a', 'b'], ['c']);
    reconcile(layout, ['b', 'c', 'e']);
    expect(groupsInOrder(layout)).toEqual([['b', 'e'], ['c']]);
  });

  it.each([
    ['to a later place in the same group', ['a', 'b', 'c'], 'a', 2, ['b', 'a', 'c']],
    ['to the front', ['a', 'b', 'c'], 'c', 0, ['c', 'a', 'b']],
    ['past the end, clamped', ['a', 'b', 'c'], 'a', 9, ['b', 'c', 'a']],
  ])('moves %s', (_what, tabs, key, index, expected) => {
    const layout = createLayout(tabs);
    moveKey(layout, key, layout.focused, index);
    expect(groupsInOrder(layout)).toEqual([expected]);
  });

  it('sets every child of a split to an equal share', () => {
    const layout = rowOf(['a'], ['b'], ['c']);
    resize(layout, [], [1, 1, 1]);
    const root = layout.root as Extract<LayoutNode, { kind: 'split' }>;
    root.sizes.forEach((size) => expect(size).toBeCloseTo(1 / 3));
  });
});

describe('checkedLayout', () => {
  const saved = {
    root: {
      kind: 'split',
      dir: 'row',
      children: [
        { kind: 'group', id: 'g1' },
        { kind: 'group', id: 'g2' },
      ],
      sizes: [1, 1],
    },
    groups: {
      g1: { id: 'g1', tabs: ['q#0', 'q#7'], active: 'q#7', mru: ['q#7', 'q#0'] },
      g2: { id: 'g2', tabs: ['q#1', 'q#0'], active: 'q#1', mru: [] },
    },
    focused: 'gone',
  };
  const ids = ['x', 'y'];
  const mapKey = (key: string) => (ids[Number(key.slice(2))] ? `q:${ids[Number(key.slice(2))]}` : null);

  it('maps keys, drops unknown ones and repairs the active tab and focus', () => {
    const layout = checkedLayout(saved, mapKey)!;
    expect(groupsInOrder(layout)).toEqual([['q:x'], ['q:y']]);
    expect(layout.groups.g1!.active).toBe('q:x');
    expect(layout.focused).toBe('g1');
  });

  it.each([
    ['not an object', 'layout'],
    [
      'a group named twice',
      {
        ...saved,
        root: {
          ...saved.root,
          children: [
            { kind: 'group', id: 'g1' },
            { kind: 'group', id: 'g1' },
          ],
        },
      },
    ],
    ['sizes of another length', { ...saved, root: { ...saved.root, sizes: [1] } }],
    ['a bad direction', { ...saved, root: { ...saved.root, dir: 'diagonal' } }],
    ['an unknown group', { ...saved, root: { kind: 'group', id: 'g9' } }],
    ['no children', { ...saved, root: { kind: 'split', dir: 'row', children: [], sizes: [] } }],
  ])('refuses %s', (_what, raw) => {
    expect(checkedLayout(raw, mapKey)).toBeNull();
  });
});
