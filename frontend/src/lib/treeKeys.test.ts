import { describe, expect, it } from 'vitest';
import { treeKeyAction, type TreeKeyRow, type TreeKeyAction } from './treeKeys';

const heading = (open: boolean): TreeKeyRow => ({ focusable: true, expandable: true, open, depth: 0 });
const table = (open: boolean): TreeKeyRow => ({ focusable: true, expandable: true, open, depth: 1 });
const column: TreeKeyRow = { focusable: true, expandable: false, open: false, depth: 2 };
const note: TreeKeyRow = { focusable: false, expandable: false, open: false, depth: 2 };

// 0 Tables (open) · 1 customers (open) · 2 id · 3 loading… · 4 orders (closed) · 5 Views (closed)
const kRows = [heading(true), table(true), column, note, table(false), heading(false)];

describe('tree keys', () => {
  it.each<[string, number | null, TreeKeyAction]>([
    ['ArrowDown', null, { type: 'move', to: 0 }],
    ['Enter', null, { type: 'none' }],
    ['ArrowDown', 0, { type: 'move', to: 1 }],
    ['ArrowDown', 2, { type: 'move', to: 4 }],
    ['ArrowDown', 5, { type: 'none' }],
    ['ArrowUp', 4, { type: 'move', to: 2 }],
    ['ArrowUp', 0, { type: 'leave' }],
    ['Home', 4, { type: 'move', to: 0 }],
    ['End', 1, { type: 'move', to: 5 }],
    ['ArrowRight', 4, { type: 'toggle', at: 4 }],
    ['ArrowRight', 1, { type: 'move', to: 2 }],
    ['ArrowRight', 2, { type: 'none' }],
    ['ArrowLeft', 1, { type: 'toggle', at: 1 }],
    ['ArrowLeft', 2, { type: 'move', to: 1 }],
    ['ArrowLeft', 4, { type: 'move', to: 0 }],
    ['ArrowLeft', 0, { type: 'toggle', at: 0 }],
    ['ArrowLeft', 5, { type: 'none' }],
    ['Enter', 2, { type: 'activate', at: 2 }],
    ['x', 2, { type: 'none' }],
  ])('%s with the cursor on %s', (key, at, expected) => {
    expect(treeKeyAction(key, at, kRows)).toEqual(expected);
  });

  it('leaves an empty tree upwards and does nothing else', () => {
    expect(treeKeyAction('ArrowUp', null, [note])).toEqual({ type: 'leave' });
    expect(treeKeyAction('ArrowDown', null, [note])).toEqual({ type: 'none' });
  });
});
