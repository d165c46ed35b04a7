// The shell functions each kind of window may call. The host enforces the same
// table; the page consults it so that it never offers a window a call the host
// would refuse.

export type WindowGroup = 'main' | 'child';

const kGroupPatterns: Readonly<Record<WindowGroup, readonly string[]>> = {
  main: ['main', 'win-*'],
  child: ['assistant-*', 'doc__*', 'smap__*', 'tab__*'],
};

// Plugin commands granted to both groups, by plugin.
const kGranted: Readonly<Record<string, readonly string[]>> = {
  app: [
    'bundle_type',
    'identifier',
    'name',
    'register_listener',
    'remove_listener',
    'supports_multiple_windows',
    'version',
    'shell_version',
  ],
  dialog: ['message', 'open', 'save'],
  event: ['emit', 'emit_to', 'listen', 'unlisten'],
  image: ['from_bytes', 'from_path', 'new', 'rgba', 'size'],
  menu: [
    'append',
    'create_default',
    'get',
    'insert',
    'is_checked',
    'is_enabled',
    'items',
    'new',
    'popup',
    'prepend',
    'remove',
    'remove_at',
    'set_accelerator',
    'set_as_app_menu',
    'set_as_help_menu_for_nsapp',
    'set_as_window_menu',
    'set_as_windows_menu_for_nsapp',
    'set_checked',
    'set_enabled',
    'set_icon',
    'set_text',
    'text',
  ],
  opener: ['open_url', 'reveal_item_in_dir'],
  path: ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve', 'resolve_directory'],
  resources: ['close'],
  tray: [
    'get_by_id',
    'new',
    'remove_by_id',
    'set_icon',
    'set_icon_as_template',
    'set_icon_with_as_template',
    'set_menu',
    'set_show_menu_on_left_click',
    'set_temp_dir_path',
    'set_title',
    'set_tooltip',
    'set_visible',
  ],
  webview: ['get_all_webviews', 'internal_toggle_devtools', 'webview_position', 'webview_size'],
  window: [
    'activity_name',
    'available_monitors',
    'current_monitor',
    'cursor_position',
    'get_all_windows',
    'inner_position',
    'inner_size',
    'internal_toggle_maximize',
    'is_always_on_top',
    'is_closable',
    'is_decorated',
    'is_enabled',
    'is_focused',
    'is_fullscreen',
    'is_maximizable',
    'is_maximized',
    'is_minimizable',
    'is_minimized',
    'is_resizable',
    'is_visible',
    'monitor_from_point',
    'outer_position',
    'outer_size',
    'primary_monitor',
    'scale_factor',
    'scene_identifier',
    'set_theme',
    'start_dragging',
    'theme',
    'title',
  ],
};

// Child windows close and retitle themselves; main windows may not.
const kGrantedToChildren: readonly string[] = ['plugin:window|destroy', 'plugin:window|set_title'];

function buildAllowedTable(): ReadonlyMap<string, readonly WindowGroup[]> {
  const table = new Map<string, readonly WindowGroup[]>();
  for (const [plugin, commands] of Object.entries(kGranted)) {
    for (const command of commands) table.set(`plugin:${plugin}|${command}`, ['main', 'child']);
  }
  for (const key of kGrantedToChildren) table.set(key, ['child']);
  return table;
}

const kAllowed = buildAllowedTable();

/** The allowed plugin command keys ("plugin:window|set_title"), for inspection. */
export function allowedPluginCommands(): ReadonlyMap<string, readonly WindowGroup[]> {
  return kAllowed;
}

/** A `*` stands for any run of characters, including none; everything else is literal. */
export function globMatches(pattern: string, text: string): boolean {
  const parts = pattern.split('*');
  if (parts.length === 1) return pattern === text;
  const first = parts[0] ?? '';
  const last = parts[parts.length - 1] ?? '';
  if (!text.startsWith(first) || text.length < first.length + last.length || !text.endsWith(last)) return false;
  let position = first.length;
  const end = text.length - last.length;
  for (const middle of parts.slice(1, -1)) {
    const found = text.indexOf(middle, position);
    if (found < 0 || found + middle.length > end) return false;
    position = found + middle.length;
  }
  return true;
}

/** The group whose label patterns match, or null for a label that matches none. */
export function windowGroup(label: string): WindowGroup | null {
  for (const group of ['main', 'child'] as const) {
    if (kGroupPatterns[group].some((pattern) => globMatches(pattern, label))) return group;
  }
  return null;
}

/**
 * Whether the window may call `command`. Application commands (no "plugin:"
 * prefix) are open to every window; a plugin command needs a grant for the
 * window's group.
 */
export function windowMayCall(label: string, command: string): boolean {
  if (!command.startsWith('plugin:')) return true;
  const group = windowGroup(label);
  if (group === null) return false;
  return kAllowed.get(command)?.includes(group) ?? false;
}

// The opener's scope: the addresses it may open, whoever asks.
const kOpenerPatterns: readonly string[] = ['mailto:*', 'tel:*', 'http://*', 'https://*'];

/** Whether the opener may open `url`: mailto:, tel:, http:// and https:// only. */
export function openerAllows(url: string): boolean {
  return kOpenerPatterns.some((pattern) => globMatches(pattern, url));
}
