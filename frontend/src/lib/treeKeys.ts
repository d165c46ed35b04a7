// Keyboard moves inside a flat tree that takes one Tab stop: the arrows move the cursor, Right and Left open and
// close or step to the row's parent, Enter activates. Rows are described by what the keys need of them.

export interface TreeKeyRow {
  /** The cursor can rest on it (headings that do nothing, notes and hints are passed over). */
  focusable: boolean;
  /** Right and Left open and close it; `open` says whether it is open. */
  expandable: boolean;
  open: boolean;
  /** Nesting depth: Left on a row that is not open goes to the nearest row above with a smaller depth. */
  depth: number;
}

export type TreeKeyAction =
  | { type: 'move'; to: number }
  | { type: 'leave' }
  | { type: 'toggle'; at: number }
  | { type: 'activate'; at: number }
  | { type: 'none' };

function nextFocusable(rows: readonly TreeKeyRow[], from: number, step: 1 | -1): number | null {
  for (let at = from + step; at >= 0 && at < rows.length; at += step) if (rows[at]!.focusable) return at;
  return null;
}

function parentOf(rows: readonly TreeKeyRow[], at: number): number | null {
  const depth = rows[at]!.depth;
  for (let above = at - 1; above >= 0; above -= 1) {
    const row = rows[above]!;
    if (row.focusable && row.depth < depth) return above;
  }
  return null;
}

/** What a key does with the cursor on row `at` (null: no cursor yet, as when the tree just took the focus). */
export function treeKeyAction(key: string, at: number | null, rows: readonly TreeKeyRow[]): TreeKeyAction {
  const first = nextFocusable(rows, -1, 1);
  if (first === null) return key === 'ArrowUp' ? { type: 'leave' } : { type: 'none' };
  if (at === null || at >= rows.length || !rows[at]!.focusable) {
    return ['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(key) ? { type: 'move', to: first } : { type: 'none' };
  }
  const row = rows[at]!;
  const moveTo = (to: number | null): TreeKeyAction => (to === null ? { type: 'none' } : { type: 'move', to });
  switch (key) {
    case 'ArrowDown':
      return moveTo(nextFocusable(rows, at, 1));
    case 'ArrowUp': {
      const above = nextFocusable(rows, at, -1);
      return above === null ? { type: 'leave' } : { type: 'move', to: above };
    }
    case 'Home':
      return moveTo(first);
    case 'End':
      return moveTo(nextFocusable(rows, rows.length, -1));
    case 'ArrowRight':
      if (row.expandable && !row.open) return { type: 'toggle', at };
      return row.expandable ? moveTo(nextFocusable(rows, at, 1)) : { type: 'none' };
    case 'ArrowLeft':
      if (row.expandable && row.open) return { type: 'toggle', at };
      return moveTo(parentOf(rows, at));
    case 'Enter':
      return { type: 'activate', at };
    default:
      return { type: 'none' };
  }
}
