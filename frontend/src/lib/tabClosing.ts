// The questions asked before tabs close with work in them.

/** The "Close tabs" question for a set of tabs, or null when nothing in it would be lost. */
export function closeTabsMessage(
  count: number,
  unsaved: number,
  inTransaction: number,
  pending: number,
): string | null {
  if (unsaved === 0 && inTransaction === 0 && pending === 0) return null;
  const lines = [`Close ${count} ${count === 1 ? 'tab' : 'tabs'}?`];
  if (unsaved > 0) {
    lines.push(
      unsaved === 1
        ? '• 1 query has unsaved SQL that will be lost.'
        : `• ${unsaved} queries have unsaved SQL that will be lost.`,
    );
  }
  if (inTransaction > 0) {
    lines.push(
      inTransaction === 1
        ? '• 1 tab has an open transaction that will be rolled back.'
        : `• ${inTransaction} tabs have an open transaction that will be rolled back.`,
    );
  }
  if (pending > 0) {
    lines.push(`• ${pending} pending ${pending === 1 ? 'change' : 'changes'} in the open table will be discarded.`);
  }
  return lines.join('\n');
}

/** The "Discard changes" question for a table tab with uncommitted grid changes. */
export function discardChangesMessage(name: string, pending: number): string {
  const one = pending === 1;
  return `“${name}” has ${pending} pending ${one ? 'change' : 'changes'} that ${one ? 'was' : 'were'} not committed. Close the table and discard ${one ? 'it' : 'them'}?`;
}
