import { currentWindow } from '../bridge/commands';

const kInteractive = 'button, a, input, select, textarea, [role="button"], [contenteditable="true"]';

/** Whether a press at `target` should move the window rather than reach a control. */
export function pressMovesWindow(event: Pick<MouseEvent, 'button' | 'target'>): boolean {
  if (event.button !== 0) return false;
  const target = event.target;
  return !(target instanceof Element && target.closest(kInteractive));
}

/** A header's mousedown handler: a press on its bare surface moves the window. */
export function dragWindowFrom(event: MouseEvent): void {
  if (!pressMovesWindow(event)) return;
  void currentWindow()
    .startDragging()
    .catch(() => undefined);
}
