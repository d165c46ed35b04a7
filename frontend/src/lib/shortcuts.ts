// The table of keyboard shortcuts and the functions that turn it into a binding map
// for a platform and into the words and key caps people read.

import type { Platform } from './platform';
import { viewBuilt, type PendingView } from './views';

export interface ShortcutRow {
  action: string;
  /** Keys joined by "+", the key last; "mod" is Ctrl, or Cmd on a Mac. */
  combo?: string;
  label: string;
  context: string;
  alt?: string[];
  /** Numbered combos and actions: [combo, action] pairs that this row stands for. */
  each?: [string, string][];
  helpOnly?: boolean;
  /** The view it leads to while that view is still to come: not shown in the help until then. */
  view?: PendingView;
  /** Part of what it does leads to a view still to come: until then the help reads `label` instead. */
  partly?: { view: PendingView; label: string };
}

const kTabIndexCombos: [string, string][] = [3, 4, 5, 6, 7, 8, 9].map((digit, index) => [
  `mod+${digit}`,
  `tabs:index:${index}`,
]);

function help(action: string, context: string, label: string, combo?: string, view?: PendingView): ShortcutRow {
  return { action, context, label, combo, helpOnly: true, view };
}

// prettier-ignore
export const kShortcuts: readonly ShortcutRow[] = [
  { action: 'launcher:new', combo: 'mod+n', context: 'Launcher', label: 'New connection' },
  { action: 'tabs:new', combo: 'mod+t', context: 'Workspace', label: 'New query tab' },
  { action: 'table:new', combo: 'mod+shift+t', context: 'Workspace', label: 'New table' },
  { action: 'tabs:close', combo: 'mod+w', context: 'Workspace', label: 'Close tab (table or query)' },
  { action: 'tabs:data', combo: 'mod+1', context: 'Workspace', label: 'Data tab' },
  { action: 'tabs:structure', combo: 'mod+2', context: 'Workspace', label: 'Structure tab' },
  { action: 'tabs:index', combo: 'mod+3…9', context: 'Workspace', label: 'Query tab 1…7', each: kTabIndexCombos },
  { action: 'tabs:next', combo: 'ctrl+tab', context: 'Workspace', label: 'Next tab' },
  { action: 'tabs:prev', combo: 'ctrl+shift+tab', context: 'Workspace', label: 'Previous tab' },
  { action: 'tabs:splitRight', combo: 'mod+\\', context: 'Workspace', label: "Split right: move the tab to a new group beside it (drag a tab to a group's edge to split anywhere)" },
  { action: 'tabs:splitDown', combo: 'mod+shift+\\', alt: ['mod+shift+|'], context: 'Workspace', label: 'Split down: move the tab to a new group below' },
  { action: 'view:refresh', combo: 'mod+r', context: 'Any tab', label: 'Refresh / re-run' },
  { action: 'grid:commit', combo: 'mod+s', context: 'Data / Query', label: 'Commit changes (Data) / Save the query to its file (editor)' },
  { action: 'file:saveAs', combo: 'mod+shift+s', context: 'Query tab', label: 'Save query as… a .sql file' },
  { action: 'file:open', combo: 'mod+o', context: 'Workspace', label: 'Open a .sql file in a query tab' },
  { action: 'grid:discard', combo: 'mod+alt+z', context: 'Data', label: 'Discard pending changes' },
  { action: 'grid:insertRow', combo: 'mod+i', context: 'Data', label: 'Insert row' },
  { action: 'grid:focusFilter', combo: 'mod+f', context: 'Data', label: 'Filter rows' },
  { action: 'grid:clearFilters', combo: 'mod+shift+x', context: 'Data', label: 'Clear filters (operators, raw WHERE)' },
  help('grid:editInEditor', 'Data', 'Edit the cell in the editor (JSON, long text, enum, date)', 'alt+enter'),
  help('grid:setNull', 'Data', 'Set the cell to NULL', 'mod+backspace'),
  { action: 'grid:toggleInspector', combo: 'mod+shift+i', context: 'Data', label: 'Show / hide the row panel' },
  { action: 'sidebar:focusFilter', combo: 'mod+p', context: 'Workspace', label: 'Search tables' },
  { action: 'history:toggle', combo: 'mod+y', context: 'Workspace', label: 'Query history' },
  help('query:run', 'Query editor', 'Run statement', 'mod+enter'),
  { action: 'query:cancel', combo: 'mod+.', context: 'Query tab', label: 'Cancel running query' },
  { action: 'results:toggleChart', combo: 'mod+shift+c', context: 'Query tab', label: 'Show the result as a grid or a chart' },
  { action: 'results:toggle', combo: 'mod+shift+r', context: 'Query tab', label: 'Hide / show the results (the editor takes the room)' },
  { action: 'workspace:disconnect', combo: 'mod+shift+d', context: 'Workspace', label: 'Disconnect' },
  { action: 'window:new', combo: 'mod+shift+n', context: 'Anywhere', label: 'New window' },
  { action: 'redis:console', combo: 'mod+shift+e', context: 'Redis', label: 'Redis command console (allow-listed commands)' },
  { action: 'ai:toggle', combo: 'mod+j', context: 'Assistant', label: 'Assistant (ask about the database, charts, sessions and locks, routines, migrations)', view: 'assistant' },
  { action: 'ai:askSelection', combo: 'mod+shift+j', context: 'Assistant', label: 'Ask the assistant about the selection or statement (editor) or the selected rows (grid)', view: 'assistant' },
  help('help:inviteAgent', 'Assistant', 'Invite an agent (assistant header): a room code your Claude Code or Codex session joins with pelmar_join; it asks, the assistant answers (read-only); what the assistant wants to tell it waits for your Send', undefined, 'assistant'),
  help('help:toRoom', 'Assistant', 'Send an assistant answer to the room from its menu', undefined, 'assistant'),
  { action: 'palette:toggle', combo: 'mod+k', context: 'Anywhere', label: 'Command palette (tables, connections, saved queries, actions)' },
  help('help:importData', 'Import & export', 'Import data from a file: palette → Import data', 'mod+k', 'import'),
  help('help:exportData', 'Import & export', "Export a result or a table: the Export menu of the grid or the table's menu"),
  help('help:copyToConnection', 'Copy & compare', 'Copy a table to another connection: palette → Copy the selected table', 'mod+k', 'copyCompare'),
  help('help:compareData', 'Copy & compare', 'Compare data between two tables: palette → Compare data', 'mod+k', 'copyCompare'),
  help('help:exportDatabase', 'Copy & compare', 'Export a database with its data: palette → Export database', 'mod+k', 'databaseExport'),
  help('help:aiCompare', 'Copy & compare', 'Ask the assistant to compare two tables', 'mod+j', 'assistant'),
  help('help:codeObjects', 'Code objects', 'Click a view, routine or trigger in the sidebar to read its definition', undefined, 'codeObjects'),
  help('help:editObject', 'Code objects', 'Edit a definition in a query tab and apply it', undefined, 'codeObjects'),
  help('help:executeRoutine', 'Code objects', 'Run a routine with its parameters from its dialog'),
  help('help:partitions', 'Code objects', "Expand a partitioned table in the sidebar to see its partitions"),
  help('help:comments', 'Code objects', 'Edit table and column comments in the structure view'),
  help('help:schemaDiff', 'Schema & migrations', 'Compare schemas and make a migration: palette → Schema diff', 'mod+k', 'schemaDiff'),
  help('help:previewRisks', 'Schema & migrations', 'Preview the risks of a change before applying it', undefined, 'schemaDiff'),
  help('help:constraints', 'Schema & migrations', 'Add keys and checks in the structure view'),
  help('help:tableMaps', 'Table maps', 'Open the table maps: palette → Table maps', 'mod+k', 'tableMaps'),
  help('help:playMap', 'Table maps', 'Play a map step by step', undefined, 'tableMaps'),
  help('help:followRealRecord', 'Table maps', 'Follow a real record through a map', undefined, 'tableMaps'),
  help('help:checkLink', 'Table maps', 'Check a link between two tables', undefined, 'tableMaps'),
  help('help:followRecord', 'Table maps', 'Follow a row through the tables it touches', undefined, 'recordFollow'),
  help('help:findJoinPath', 'Table maps', 'Find the ways to join two tables: palette → Find join path', 'mod+k', 'joinPath'),
  help('help:declareLink', 'Table maps', 'Declare a link the database does not know', undefined, 'tableMaps'),
  help('help:personalData', 'Table maps', "Find where one person's data lives", undefined, 'tableMaps'),
  help('help:piiScan', 'Table maps', 'Scan columns for personal data', undefined, 'tableMaps'),
  help('help:mapDomains', 'Table maps', 'Group tables into domains with owners', undefined, 'tableMaps'),
  help('help:activity', 'Performance', 'Sessions and locks: palette → Activity', 'mod+k'),
  help('help:topQueries', 'Performance', 'The most expensive statements: palette → Top queries', 'mod+k'),
  help('help:server', 'Performance', 'Server overview: palette → Server', 'mod+k'),
  help('help:analyze', 'Performance', 'Explain a statement from the query editor'),
  help('help:indexHealth', 'Performance', 'Unused and missing indexes in the table statistics'),
  help('help:costGuard', 'Performance', 'Cost guard: on production, a read without LIMIT is estimated first and asks above a threshold (Settings → Safety)'),
  help('help:auditLog', 'Audit & admin', 'Who changed what: palette → Audit log', 'mod+k'),
  help('help:roles', 'Audit & admin', 'Who can read or change a table: palette → Roles and grants', 'mod+k', 'roles'),
  help('help:backup', 'Audit & admin', 'Back up and restore a database: palette → Back up', 'mod+k', 'backup'),
  help('help:mcpProdWrites', 'Audit & admin', 'Let AI agents write to production only where the connection allows it', undefined, 'mcp'),
  { action: 'tabs:next', combo: 'mod+shift+]', alt: ['mod+shift+}'], context: 'Workspace', label: 'Next tab (alt)' },
  { action: 'tabs:prev', combo: 'mod+shift+[', alt: ['mod+shift+{'], context: 'Workspace', label: 'Previous tab (alt)' },
  { action: 'view:refresh', combo: 'f5', context: 'Any tab', label: 'Refresh / re-run (alt)' },
  { action: 'settings:toggle', combo: 'mod+,', context: 'Anywhere', label: 'Settings' },
  { action: 'help:toggle', combo: 'mod+shift+/', alt: ['mod+shift+?', 'f1'], context: 'Anywhere', label: 'Keyboard shortcuts (also F1)' },
  help('editor:comment', 'Query editor', 'Toggle comment (editor built-in)', 'mod+/'),
];

const kModifierOrder = ['ctrl', 'meta', 'alt', 'shift'];

/** A table combo as key events spell it on `platform`: "mod" resolved, modifiers in a fixed order. */
export function normalCombo(combo: string, platform: Platform): string {
  // The key itself may be "+"-free only: the last part is the key.
  const parts = combo.toLowerCase().split('+');
  const key = parts.pop() ?? '';
  const modifiers = new Set(parts.map((part) => (part === 'mod' ? (platform === 'mac' ? 'meta' : 'ctrl') : part)));
  return [...kModifierOrder.filter((modifier) => modifiers.has(modifier)), key].join('+');
}

/** Every bound combo of the table to its action; two actions on one combo is an error in the table. */
export function bindingMap(platform: Platform, rows: readonly ShortcutRow[] = kShortcuts): Map<string, string> {
  const map = new Map<string, string>();
  const bind = (combo: string, action: string): void => {
    const normal = normalCombo(combo, platform);
    const bound = map.get(normal);
    if (bound !== undefined && bound !== action) {
      throw new Error(`shortcut ${combo} is bound to both ${bound} and ${action}`);
    }
    map.set(normal, action);
  };
  for (const row of rows) {
    if (row.helpOnly) continue;
    if (row.each) for (const [combo, action] of row.each) bind(combo, action);
    else if (row.combo) bind(row.combo, row.action);
    for (const combo of row.alt ?? []) bind(combo, row.action);
  }
  return map;
}

const kMacGlyphs: Readonly<Record<string, string>> = { ctrl: '⌃', meta: '⌘', alt: '⌥', shift: '⇧' };
const kOtherWords: Readonly<Record<string, string>> = { ctrl: 'Ctrl', meta: 'Win', alt: 'Alt', shift: 'Shift' };
const kMacKeys: Readonly<Record<string, string>> = {
  enter: '↵',
  tab: 'Tab',
  escape: 'Esc',
  space: 'Space',
  backspace: '⌫',
};
const kOtherKeys: Readonly<Record<string, string>> = {
  enter: 'Enter',
  tab: 'Tab',
  escape: 'Esc',
  space: 'Space',
  backspace: 'Backspace',
};

/** A combo as people read it: "⇧⌘J" on a Mac, "Ctrl+Shift+J" elsewhere. */
export function displayCombo(combo: string, platform: Platform): string {
  const parts = normalCombo(combo, platform).split('+');
  const key = parts.pop() ?? '';
  if (platform === 'mac') {
    return parts.map((part) => kMacGlyphs[part] ?? part).join('') + (kMacKeys[key] ?? key.toUpperCase());
  }
  return [...parts.map((part) => kOtherWords[part] ?? part), kOtherKeys[key] ?? key.toUpperCase()].join('+');
}

/** The display of an action's first combo, or null when it has none. */
export function shortcutLabel(action: string, platform: Platform): string | null {
  const row = kShortcuts.find((candidate) => candidate.action === action && candidate.combo && !candidate.each);
  return row?.combo ? displayCombo(row.combo, platform) : null;
}

export const kHelpSections = [
  'Anywhere',
  'Workspace',
  'Query editor',
  'Data grid',
  'Assistant',
  'Import & export',
] as const;

const kSectionOfContext: Readonly<Record<string, (typeof kHelpSections)[number]>> = {
  Anywhere: 'Anywhere',
  Launcher: 'Anywhere',
  Workspace: 'Workspace',
  'Any tab': 'Workspace',
  'Query editor': 'Query editor',
  'Query tab': 'Query editor',
  Data: 'Data grid',
  'Data / Query': 'Data grid',
  Assistant: 'Assistant',
  'Import & export': 'Import & export',
};

export function helpSection(context: string): (typeof kHelpSections)[number] {
  return kSectionOfContext[context] ?? 'Workspace';
}

/** The help's rows by section, each with the label it reads now: nothing that leads only to a view still to come. */
export function helpRows(
  pending?: ReadonlySet<PendingView>,
): { title: (typeof kHelpSections)[number]; rows: { row: ShortcutRow; label: string }[] }[] {
  return kHelpSections
    .map((title) => ({
      title,
      rows: kShortcuts
        .filter((row) => viewBuilt(row.view, pending) && helpSection(row.context) === title)
        .map((row) => ({
          row,
          label: row.partly && !viewBuilt(row.partly.view, pending) ? row.partly.label : row.label,
        })),
    }))
    .filter((section) => section.rows.length > 0);
}

/** Key caps of a table combo for the help: "mod" and "meta" as ⌘ on a Mac, Ctrl and Win elsewhere. */
export function keyCaps(combo: string | undefined, platform: Platform): string[] {
  if (!combo) return [];
  const mac = platform === 'mac';
  const words: Record<string, string> = mac
    ? { mod: '⌘', meta: '⌘', ctrl: '⌃', alt: '⌥', shift: '⇧', enter: '↵' }
    : { mod: 'Ctrl', ctrl: 'Ctrl', meta: 'Win', alt: 'Alt', shift: 'Shift', enter: 'Enter' };
  return combo.split('+').map((part) => {
    const lower = part.toLowerCase();
    if (lower === 'tab') return 'Tab';
    if (lower === 'escape') return 'Esc';
    return words[lower] ?? (part.length <= 3 ? part.toUpperCase() : part);
  });
}
