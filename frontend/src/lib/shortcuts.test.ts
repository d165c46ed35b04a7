import { describe, expect, it } from 'vitest';
import { keyCombo } from './keyCombo';
import { ignoredWhileTyping, routeAction, routeTabWindowAction, type RouteState } from './shortcutRouting';
import { bindingMap, displayCombo, helpRows, kShortcuts, keyCaps, normalCombo, type ShortcutRow } from './shortcuts';
import type { PendingView } from './views';

function press(
  key: string,
  modifiers: { ctrl?: boolean; meta?: boolean; alt?: boolean; shift?: boolean; code?: string } = {},
) {
  return keyCombo({
    key,
    code: modifiers.code,
    ctrlKey: !!modifiers.ctrl,
    metaKey: !!modifiers.meta,
    altKey: !!modifiers.alt,
    shiftKey: !!modifiers.shift,
  });
}

describe('the shortcut table', () => {
  it('has its 36 binding rows and builds without conflict on every platform', () => {
    expect(kShortcuts.filter((row) => !row.helpOnly)).toHaveLength(36);
    expect(kShortcuts.filter((row) => row.helpOnly)).toHaveLength(40);
    for (const platform of ['mac', 'windows', 'linux'] as const) expect(() => bindingMap(platform)).not.toThrow();
  });

  it('refuses two actions on one combo, naming the combo as written and both actions', () => {
    const rows: ShortcutRow[] = [
      { action: 'tabs:new', combo: 'mod+t', label: '', context: 'Workspace' },
      { action: 'table:new', combo: 'ctrl+t', label: '', context: 'Workspace' },
    ];
    expect(() => bindingMap('linux', rows)).toThrow('shortcut ctrl+t is bound to both tabs:new and table:new');
    // On a Mac "mod" is Cmd, so the same two rows do not meet.
    expect(() => bindingMap('mac', rows)).not.toThrow();
  });

  it.each([
    ['linux', press('\\', { ctrl: true, shift: true }), 'tabs:splitDown'],
    ['linux', press('|', { ctrl: true, shift: true }), 'tabs:splitDown'],
    ['mac', press('\\', { meta: true, shift: true }), 'tabs:splitDown'],
    ['linux', press('3', { ctrl: true }), 'tabs:index:0'],
    ['linux', press('9', { ctrl: true }), 'tabs:index:6'],
    ['linux', press('Tab', { ctrl: true }), 'tabs:next'],
    ['mac', press('Tab', { ctrl: true }), 'tabs:next'],
    ['linux', press('}', { ctrl: true, shift: true }), 'tabs:next'],
    ['linux', press('F1'), 'help:toggle'],
    ['linux', press('?', { ctrl: true, shift: true }), 'help:toggle'],
    ['linux', press('z', { ctrl: true, alt: true, code: 'KeyZ' }), 'grid:discard'],
    ['linux', press('Ω', { ctrl: true, alt: true, code: 'KeyZ' }), 'grid:discard'],
    ['windows', press('k', { ctrl: true }), 'palette:toggle'],
    ['linux', press('/', {}), undefined],
    ['linux', press('Enter', { ctrl: true }), undefined],
  ] as const)('on %s %s is %s', (platform, combo, action) => {
    expect(bindingMap(platform).get(combo ?? '')).toBe(action);
  });

  it('reaches every bound action of the table by some key', () => {
    const map = bindingMap('linux');
    const reachable = new Set(map.values());
    for (const row of kShortcuts.filter((candidate) => !candidate.helpOnly)) {
      for (const action of row.each ? row.each.map(([, numbered]) => numbered) : [row.action]) {
        expect(reachable).toContain(action);
      }
    }
  });

  it.each([
    ['mod+shift+j', 'linux', 'Ctrl+Shift+J'],
    ['mod+shift+j', 'mac', '⌘⇧J'],
    ['mod+alt+z', 'mac', '⌘⌥Z'],
    ['mod+backspace', 'windows', 'Ctrl+Backspace'],
    ['mod+enter', 'mac', '⌘↵'],
    ['ctrl+shift+tab', 'linux', 'Ctrl+Shift+Tab'],
  ] as const)('shows %s on %s as %s', (combo, platform, shown) => {
    expect(displayCombo(combo, platform)).toBe(shown);
  });

  it('writes modifiers in a fixed order whatever the table says', () => {
    expect(normalCombo('shift+alt+mod+x', 'linux')).toBe('ctrl+alt+shift+x');
    expect(keyCaps('mod+shift+/', 'mac')).toEqual(['⌘', '⇧', '/']);
    expect(keyCaps('alt+enter', 'linux')).toEqual(['Alt', 'Enter']);
  });

  it('gives nothing for a modifier alone or for AltGr', () => {
    expect(press('Control', { ctrl: true })).toBeNull();
    expect(
      keyCombo({ key: '@', ctrlKey: true, altKey: true, metaKey: false, shiftKey: false, altGraph: true }),
    ).toBeNull();
  });
});

describe('routing', () => {
  const none: RouteState = { open: null, view: null, queryTabId: null };
  const dataView: RouteState = { open: 'sql', view: 'data', queryTabId: null };
  const structure: RouteState = { open: 'sql', view: 'structure', queryTabId: null };
  const query: RouteState = { open: 'sql', view: 'query', queryTabId: 'q1' };
  const redis: RouteState = { open: 'kv', view: null, queryTabId: null };

  it.each([
    ['launcher:new', none, 'launcher:new'],
    ['launcher:new', dataView, null],
    ['grid:commit', structure, null],
    ['grid:commit', dataView, 'grid:commit'],
    ['grid:commit', query, 'query:save:q1'],
    ['view:refresh', dataView, 'grid:refresh'],
    ['view:refresh', structure, 'structure:refresh'],
    ['view:refresh', query, 'query:rerun:q1'],
    ['file:saveAs', query, 'query:saveAs:q1'],
    ['file:saveAs', dataView, null],
    ['grid:insertRow', query, null],
    ['query:cancel', query, 'query:cancel:q1'],
    ['results:toggle', dataView, null],
    ['tabs:index:2', query, 'tabs:index:2'],
    ['tabs:new', redis, null],
    ['redis:console', redis, 'redis:console'],
    ['redis:console', dataView, null],
    ['ai:toggle', redis, 'ai:toggle'],
    ['palette:toggle', none, 'palette:toggle'],
  ] as const)('%s in %j goes to %s', (action, state, routed) => {
    expect(routeAction(action, state)).toBe(routed);
  });

  it.each([
    ['ctrl+k', true, false],
    ['/', true, true],
    ['f5', true, true],
    ['/', false, false],
  ])('%s while typing=%s is ignored: %s', (combo, typing, ignored) => {
    expect(ignoredWhileTyping(combo, typing)).toBe(ignored);
  });
});

describe('routing in a tab window', () => {
  const query = { kind: 'query', id: 'q1' } as const;
  const data = { kind: 'table', sub: 'data' } as const;
  const structure = { kind: 'table', sub: 'structure' } as const;

  it.each([
    ['tabs:close', query, 'dock'],
    ['tabs:close', structure, 'dock'],
    ['grid:commit', query, 'query:save:q1'],
    ['file:saveAs', query, 'query:saveAs:q1'],
    ['view:refresh', query, 'query:rerun:q1'],
    ['query:cancel', query, 'query:cancel:q1'],
    ['results:toggleChart', query, 'results:toggleChart:q1'],
    ['results:toggle', query, 'results:toggle:q1'],
    ['view:refresh', data, 'grid:refresh'],
    ['view:refresh', structure, 'structure:refresh'],
    ['grid:commit', data, 'grid:commit'],
    ['grid:insertRow', structure, null],
    ['file:saveAs', data, null],
    ['tabs:new', query, null],
    ['tabs:next', query, null],
    ['palette:toggle', query, null],
    ['history:toggle', data, null],
  ] as const)('%s on %j goes to %s', (action, tab, routed) => {
    expect(routeTabWindowAction(action, tab)).toBe(routed);
  });
});

describe('the help', () => {
  const listed = (pending?: ReadonlySet<PendingView>) =>
    helpRows(pending).flatMap((section) => section.rows.map((entry) => entry.row.combo));

  it.each([
    ['mod+j', 'assistant'],
    ['mod+shift+j', 'assistant'],
  ] as const)('lists %s only once the %s view is built', (combo, view) => {
    expect(listed()).not.toContain(combo);
    expect(listed(new Set<PendingView>(['assistant']))).not.toContain(combo);
    expect(listed(new Set())).toContain(combo);
    expect(listed(new Set([view]))).not.toContain(combo);
  });

  // A listed key must do something where its context says it works.
  const stateOf: Record<string, RouteState> = {
    Launcher: { open: null, view: null, queryTabId: null },
    Data: { open: 'sql', view: 'data', queryTabId: null },
    Redis: { open: 'kv', view: null, queryTabId: null },
  };
  const queryTab: RouteState = { open: 'sql', view: 'query', queryTabId: 'q1' };
  it.each(
    helpRows()
      .flatMap((section) => section.rows.map((entry) => entry.row))
      .filter((row) => !row.helpOnly)
      .map((row) => [row.combo ?? '', row] as const),
  )('%s is routed in its context', (_combo, row) => {
    const action = row.each?.[0]?.[1] ?? row.action;
    expect(routeAction(action, stateOf[row.context] ?? queryTab)).not.toBeNull();
  });
});
