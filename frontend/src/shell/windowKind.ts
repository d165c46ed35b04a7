// Which root a window shows, and which main window owns it, from its label.

export type RootKind = 'assistant' | 'tab' | 'doc' | 'story' | 'main';

// Tried in order; the first match wins, anything else is a main window.
const kRootPrefixes: readonly (readonly [string, RootKind])[] = [
  ['assistant-', 'assistant'],
  ['tab__', 'tab'],
  ['doc__', 'doc'],
  ['smap__', 'story'],
];

export function rootKindForLabel(label: string): RootKind {
  return kRootPrefixes.find(([prefix]) => label.startsWith(prefix))?.[1] ?? 'main';
}

/** The owner's label: tab__win-7__2 belongs to win-7, assistant-main to main; other windows own themselves. */
export function windowOwner(label: string): string {
  if (label.startsWith('assistant-')) return label.slice('assistant-'.length);
  if (!label.startsWith('tab__')) return label;
  const rest = label.slice('tab__'.length);
  const separator = rest.lastIndexOf('__');
  return separator > 0 ? rest.slice(0, separator) : rest;
}
