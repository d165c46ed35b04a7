// A key press as a combo text: modifiers in the order ctrl, meta, alt, shift, then
// the key in lower case ("space" for the space bar, the physical letter under Alt).

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  altGraph?: boolean;
  getModifierState?: (key: string) => boolean;
}

const kModifierKeys = new Set(['Control', 'Meta', 'Alt', 'Shift', 'AltGraph', 'OS', 'Super', 'Hyper']);

export function keyCombo(event: KeyLike): string | null {
  if (kModifierKeys.has(event.key)) return null;
  // Ctrl and Alt together with AltGr held type a character on many layouts.
  const altGraph = event.altGraph ?? event.getModifierState?.('AltGraph') ?? false;
  if (event.ctrlKey && event.altKey && altGraph) return null;
  let key = event.key === ' ' ? 'space' : event.key.toLowerCase();
  if (event.altKey && event.code?.startsWith('Key')) key = event.code.slice(3).toLowerCase();
  const parts: string[] = [];
  if (event.ctrlKey) parts.push('ctrl');
  if (event.metaKey) parts.push('meta');
  if (event.altKey) parts.push('alt');
  if (event.shiftKey) parts.push('shift');
  return [...parts, key].join('+');
}
