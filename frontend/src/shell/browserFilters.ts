// Keeps the web view's own keys (reload, print, find, history) and its context
// menu out of the program's way.

import { keyCombo } from '../lib/keyCombo';

export const kReservedCombos: ReadonlySet<string> = new Set([
  'f5',
  'ctrl+f5',
  'shift+f5',
  'ctrl+shift+f5',
  'ctrl+r',
  'ctrl+shift+r',
  'browserrefresh',
  'ctrl+p',
  'ctrl+shift+p',
  'ctrl+f',
  'f3',
  'shift+f3',
  'ctrl+g',
  'ctrl+shift+g',
  'browsersearch',
  'f7',
  'alt+arrowleft',
  'alt+arrowright',
  'browserback',
  'browserforward',
]);

/** The reserved combos that the code editor handles itself. */
export const kEditorCombos: ReadonlySet<string> = new Set([
  'ctrl+f',
  'f3',
  'shift+f3',
  'ctrl+g',
  'ctrl+shift+g',
  'alt+arrowleft',
  'alt+arrowright',
]);

function insideCodeEditor(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('.cm-editor') !== null;
}

const kNonTextInputs = new Set(['button', 'checkbox', 'color', 'file', 'image', 'radio', 'range', 'reset', 'submit']);

/** Whether the web view's own context menu may show for a right click on `target`. */
export function contextMenuAllowed(target: EventTarget | null, selection: Selection | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest('textarea')) return true;
  const input = target.closest('input');
  if (input !== null && !kNonTextInputs.has(input.type)) return true;
  if (insideCodeEditor(target)) return true;
  if (target.closest('[contenteditable=""], [contenteditable="true"]')) return true;
  if (selection === null || selection.isCollapsed || selection.toString() === '') return false;
  for (let index = 0; index < selection.rangeCount; index += 1) {
    if (selection.getRangeAt(index).intersectsNode(target)) return true;
  }
  return false;
}

export function installBrowserFilters(target: Window): void {
  target.addEventListener(
    'keydown',
    (event) => {
      if (event.defaultPrevented) return;
      const combo = keyCombo(event);
      if (combo === null || !kReservedCombos.has(combo)) return;
      if (kEditorCombos.has(combo) && insideCodeEditor(event.target)) return;
      event.preventDefault();
    },
    true,
  );
  target.addEventListener('keydown', (event) => {
    if (event.defaultPrevented) return;
    const combo = keyCombo(event);
    if (combo !== null && kEditorCombos.has(combo) && insideCodeEditor(event.target)) event.preventDefault();
  });
  target.addEventListener(
    'contextmenu',
    (event) => {
      if (!contextMenuAllowed(event.target, target.getSelection())) event.preventDefault();
    },
    true,
  );
}
