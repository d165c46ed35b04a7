// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { allowedPluginCommands, globMatches, openerAllows, windowGroup, windowMayCall } from './permissions';

describe('window groups', () => {
  it.each([
    ['main', 'main'],
    ['win-2', 'main'],
    ['win-', 'main'],
    ['assistant-main', 'child'],
    ['doc__1', 'child'],
    ['smap__1', 'child'],
    ['tab__main__1', 'child'],
    ['mainx', null],
    ['Main', null],
    ['', null],
  ])('%j is in group %s', (label, group) => {
    expect(windowGroup(label)).toBe(group);
  });

  it.each([
    ['a*c', 'abc', true],
    ['a*c', 'ac', true],
    ['a*c', 'ab', false],
    ['*x*', 'axb', true],
    ['a*b*a', 'aba', true],
    ['a*a', 'a', false],
    ['main', 'main', true],
  ])('pattern %s against %s: %s', (pattern, text, expected) => {
    expect(globMatches(pattern, text)).toBe(expected);
  });
});

describe('granted commands', () => {
  const labels = ['main', 'win-2', 'tab__main__1', 'doc__1', 'smap__1', 'assistant-main'];
  const children = new Set(['tab__main__1', 'doc__1', 'smap__1', 'assistant-main']);

  it.each(labels)('%s may destroy and retitle itself only when it is a child window', (label) => {
    expect(windowMayCall(label, 'plugin:window|destroy')).toBe(children.has(label));
    expect(windowMayCall(label, 'plugin:window|set_title')).toBe(children.has(label));
  });

  it.each(labels)('%s may set its theme, drag, listen, emit and open files and links', (label) => {
    for (const command of [
      'plugin:window|set_theme',
      'plugin:window|start_dragging',
      'plugin:event|listen',
      'plugin:event|emit_to',
      'plugin:dialog|open',
      'plugin:opener|open_url',
    ]) {
      expect(windowMayCall(label, command), command).toBe(true);
    }
  });

  it.each(labels)('%s may not focus, close, show, minimize or touch files', (label) => {
    for (const command of [
      'plugin:window|set_focus',
      'plugin:window|close',
      'plugin:window|show',
      'plugin:window|minimize',
      'plugin:fs|read_file',
      'plugin:fs|write_file',
    ]) {
      expect(windowMayCall(label, command), command).toBe(false);
    }
  });

  it('opens every application command to every window, even an unknown one', () => {
    expect(windowMayCall('mainx', 'run_query')).toBe(true);
    expect(windowMayCall('mainx', 'plugin:event|listen')).toBe(false);
  });

  it('holds 101 commands in the counts per plugin', () => {
    const perPlugin = new Map<string, number>();
    for (const key of allowedPluginCommands().keys()) {
      const plugin = key.slice('plugin:'.length, key.indexOf('|'));
      perPlugin.set(plugin, (perPlugin.get(plugin) ?? 0) + 1);
    }
    expect(Object.fromEntries(perPlugin)).toEqual({
      app: 8,
      dialog: 3,
      event: 4,
      image: 5,
      menu: 22,
      opener: 2,
      path: 8,
      resources: 1,
      tray: 12,
      webview: 4,
      window: 32,
    });
  });
});

describe('openerAllows', () => {
  it.each([
    ['https://example.org', true],
    ['http://localhost:3000', true],
    ['mailto:dev@example.org', true],
    ['tel:+331', true],
    ['file:///etc/passwd', false],
    ['ftp://example.org', false],
    ['/etc/passwd', false],
    ['javascript:alert(1)', false],
  ])('%s → %s', (url, allowed) => {
    expect(openerAllows(url)).toBe(allowed);
  });
});
