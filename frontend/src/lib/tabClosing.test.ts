import { describe, expect, it } from 'vitest';
import { closeTabsMessage, discardChangesMessage } from './tabClosing';

describe('closing tabs with work in them', () => {
  it.each([
    [3, 0, 0, 0, null],
    [
      2,
      1,
      0,
      2,
      'Close 2 tabs?\n• 1 query has unsaved SQL that will be lost.\n• 2 pending changes in the open table will be discarded.',
    ],
    [1, 0, 1, 0, 'Close 1 tab?\n• 1 tab has an open transaction that will be rolled back.'],
    [
      4,
      2,
      3,
      1,
      'Close 4 tabs?\n• 2 queries have unsaved SQL that will be lost.\n• 3 tabs have an open transaction that will be rolled back.\n• 1 pending change in the open table will be discarded.',
    ],
  ])('%d tabs, %d unsaved, %d in a transaction, %d pending', (count, unsaved, inTx, pending, message) => {
    expect(closeTabsMessage(count, unsaved, inTx, pending)).toBe(message);
  });

  it('says it or them after the number of pending changes', () => {
    expect(discardChangesMessage('users', 1)).toBe(
      '“users” has 1 pending change that was not committed. Close the table and discard it?',
    );
    expect(discardChangesMessage('users', 2)).toBe(
      '“users” has 2 pending changes that were not committed. Close the table and discard them?',
    );
  });
});
