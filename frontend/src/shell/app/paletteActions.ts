// What a command palette entry does in the main window: open a table, a view, a dialog or a tab, or connect.
import { api } from '../../bridge/commands';
import type { PaletteAction } from '../../components/palette/CommandPalette.vue';
import { useConnectionsStore } from '../../stores/connections';
import { useDataToolsStore } from '../../stores/dataTools';
import { useMeshFollowStore } from '../../stores/meshFollow';
import { useSettingsStore } from '../../stores/settings';
import { useTableMapsStore, type MapsSection } from '../../stores/tableMaps';
import { useToastStore } from '../../stores/toast';
import { useWorkspaceStore } from '../../stores/workspace';
import type { AppFrame } from './appFrame';

const kOpsActions: Readonly<Record<string, 'activity' | 'queries' | 'server' | 'maps'>> = {
  activity: 'activity',
  topQueries: 'queries',
  server: 'server',
  dataMap: 'maps',
  askTableMap: 'maps',
};
const kMapsSections: Readonly<Record<string, MapsSection>> = { personalData: 'personal', domains: 'domains' };

export function usePaletteActions(frame: AppFrame, runAction: (action: string) => void) {
  const { view } = frame;
  const workspace = useWorkspaceStore();
  const connections = useConnectionsStore();
  const dataTools = useDataToolsStore();
  const mesh = useMeshFollowStore();
  const settings = useSettingsStore();
  const toast = useToastStore();

  async function connectFromPalette(id: string): Promise<void> {
    try {
      await frame.onConnected(id, await connections.connect(id));
    } catch {
      // a failed connect from the palette changes nothing
    }
  }

  async function dumpSchemaToTab(): Promise<void> {
    const id = workspace.activeId;
    if (!id) return;
    try {
      view.value?.newQuery(await api.dumpSchema(id), 'Schema dump');
    } catch {
      // nothing opens
    }
  }

  // Following needs one row chosen in a grid, which the palette can't do: it says how, from the table when there is one.
  function explainFollow(): void {
    if (workspace.active?.selectedTable) {
      workspace.mainTab = 'data';
      toast.info('Select one row in the grid, then click Follow.');
    } else {
      toast.info('Open a table, select one row in its grid, then click Follow.');
    }
  }

  function copySelectedTable(): void {
    const table = workspace.active?.selectedTable;
    if (!workspace.activeId) return;
    if (!table) {
      toast.error("Select a table in the sidebar first (or use Copy to connection… in a result's Export menu).");
      return;
    }
    dataTools.openCopy(workspace.activeId, { kind: 'table', table });
  }

  function onPaletteAction(action: PaletteAction): void {
    const section = kMapsSections[action.type];
    if (section && workspace.activeId) useTableMapsStore().showSection(workspace.activeId, section);
    const ops = kOpsActions[action.type] ?? (section ? 'maps' : undefined);
    if (ops) return workspace.openOps(ops);
    switch (action.type) {
      case 'table': {
        const table = workspace.tables.find((candidate) => `${candidate.schema ?? ''}.${candidate.name}` === action.id);
        if (table) {
          workspace.selectTable(table);
          workspace.mainTab = 'data';
        }
        return;
      }
      case 'connect':
        if (action.id) void connectFromPalette(action.id);
        return;
      case 'auditLog':
        frame.auditOpen.value = true;
        return;
      case 'pickSaved':
        if (action.path) void view.value?.openPath(action.path);
        return;
      case 'openFile':
        return void view.value?.openFileDialog();
      case 'pickHistory':
        return view.value?.newQuery(action.sql ?? '');
      case 'newQuery':
        return view.value?.newQuery();
      case 'newTable':
        return runAction('table:new');
      case 'dumpSchema':
        return void dumpSchemaToTab();
      case 'schemaDiff':
        frame.schemaDiffOpen.value = true;
        return;
      case 'exportDatabase':
        return view.value?.exportDatabase();
      case 'importData':
        return view.value?.importData();
      case 'roles':
        if (workspace.activeId) dataTools.openRoles(workspace.activeId, workspace.active?.selectedTable ?? null);
        return;
      case 'copyTable':
        return copySelectedTable();
      case 'findJoinPath':
        if (workspace.activeId) mesh.openPathFinder(workspace.activeId);
        return;
      case 'followRecord':
        return explainFollow();
      case 'compareData':
        if (workspace.activeId) dataTools.openCompare(workspace.activeId, workspace.active?.selectedTable ?? null);
        return;
      case 'backup':
      case 'restore':
        if (workspace.activeId) dataTools.openBackup(workspace.activeId, action.type);
        return;
      case 'databases':
        frame.page.value = 'databases';
        return;
      case 'toggleTheme':
        return settings.toggleTheme();
      case 'settings':
        frame.settingsOpen.value = true;
        return;
      case 'shortcuts':
        frame.helpOpen.value = true;
        return;
      default:
        toast.info('That view is not part of this version yet.');
    }
  }

  return { onPaletteAction };
}
