// What the schema sidebar's parts share with its frame: the filter and schema choice, which tables and sections are
// open with their columns and partitions as read, the table menu, and the floating notices.
import { computed, inject, provide, ref, watch, type InjectionKey } from 'vue';
import { api } from '../../../bridge/commands';
import type { PartitionInfo, TableInfo } from '../../../bridge/types';
import { tableKey, type SidebarRow } from '../../../lib/schemaTree';
import { useWorkspaceStore } from '../../../stores/workspace';

export interface Column {
  name: string;
  dataType: string;
  isPk: boolean;
}

export type Row =
  | SidebarRow
  | { type: 'column'; column: Column }
  | { type: 'partition'; partition: PartitionInfo }
  | { type: 'note'; text: string }
  | { type: 'objectsHint' };

export type MenuSub = 'script' | 'export' | 'import' | null;

export interface TableMenuState {
  table: TableInfo;
  x: number;
  y: number;
  sub: MenuSub;
}

export function isView(table: TableInfo): boolean {
  return table.kind === 'view' || table.kind === 'materializedView';
}

export function createSidebarState() {
  const workspace = useWorkspaceStore();
  const connId = computed(() => workspace.activeId ?? '');
  const filter = ref('');
  const schema = ref<string | null>(null);
  const collapsed = ref(new Set<string>());
  const filterInput = ref<{ focus: () => void } | null>(null);
  const scroller = ref<HTMLElement | null>(null);
  // Per table key: expanded, and its columns once read (null while reading).
  const expanded = ref(new Set<string>());
  const columns = ref<Record<string, Column[] | null>>({});
  // Per partitioned table's key: its partitions once read (null while reading).
  const partitions = ref<Record<string, PartitionInfo[] | null>>({});
  // The floating notices at the lower left: the operation in progress, and the last failure until dismissed.
  const status = ref<string | null>(null);
  const errorStrip = ref<string | null>(null);
  // The table menu: at the row, kept inside the window.
  const menu = ref<TableMenuState | null>(null);

  // Replies for a connection that is no longer active are dropped.
  watch(connId, () => {
    expanded.value = new Set();
    columns.value = {};
    partitions.value = {};
    schema.value = null;
  });
  watch(
    () => workspace.tables,
    (tables) => {
      const present = new Set(tables.map(tableKey));
      expanded.value = new Set([...expanded.value].filter((key) => present.has(key)));
      columns.value = {};
      partitions.value = {};
      for (const key of expanded.value) {
        const table = tables.find((candidate) => tableKey(candidate) === key);
        if (table) readExpanded(table);
      }
    },
  );

  async function readColumns(table: TableInfo): Promise<void> {
    const key = tableKey(table);
    const forConn = connId.value;
    columns.value = { ...columns.value, [key]: null };
    let read: Column[];
    try {
      const structure = await api.tableStructure(forConn, table);
      const list = Array.isArray(structure.columns) ? (structure.columns as Record<string, unknown>[]) : [];
      read = list.map((column) => ({
        name: String(column.name ?? ''),
        dataType: String(column.dataType ?? column.type ?? ''),
        isPk: column.isPk === true,
      }));
    } catch {
      read = [];
    }
    if (connId.value === forConn) columns.value = { ...columns.value, [key]: read };
  }

  // A failed read lists no partitions.
  async function readPartitions(table: TableInfo): Promise<void> {
    const key = tableKey(table);
    const forConn = connId.value;
    partitions.value = { ...partitions.value, [key]: null };
    let read: PartitionInfo[];
    try {
      const answer = await api.tablePartitions(forConn, table);
      read = Array.isArray(answer?.partitions) ? answer.partitions : [];
    } catch {
      read = [];
    }
    if (connId.value === forConn) partitions.value = { ...partitions.value, [key]: read };
  }

  function readExpanded(table: TableInfo): void {
    const key = tableKey(table);
    if (!(key in columns.value)) void readColumns(table);
    if (table.kind === 'partitionedTable' && !(key in partitions.value)) void readPartitions(table);
  }

  function toggleExpanded(table: TableInfo): void {
    const key = tableKey(table);
    const next = new Set(expanded.value);
    if (next.has(key)) next.delete(key);
    else {
      next.add(key);
      readExpanded(table);
    }
    expanded.value = next;
  }

  function toggleSection(section: string): void {
    const next = new Set(collapsed.value);
    if (next.has(section)) next.delete(section);
    else next.add(section);
    collapsed.value = next;
  }

  function openTable(table: TableInfo): void {
    workspace.selectTable(table);
    const mainTab = workspace.mainTab;
    if (mainTab !== 'data' && mainTab !== 'structure') workspace.mainTab = 'data';
    else workspace.mainTab = mainTab;
  }

  // A partition with a kind is a relation of its own; one without is only a piece of its table.
  function openPartition(partition: PartitionInfo): void {
    if (!partition.kind) return;
    openTable({ schema: partition.schema ?? null, name: partition.name, kind: partition.kind });
  }

  function isSelected(table: TableInfo): boolean {
    const selected = workspace.selectedTable;
    return (selected !== null && tableKey(selected) === tableKey(table)) || menu.value?.table === table;
  }

  function openMenu(table: TableInfo, event: MouseEvent): void {
    const row = (event.currentTarget as HTMLElement).getBoundingClientRect();
    const x = Math.max(8, Math.min(row.left + 24, globalThis.innerWidth - 400));
    const y = Math.max(8, Math.min(row.top - 2, globalThis.innerHeight - 340));
    menu.value = { table, x, y, sub: null };
  }

  function closeMenu(): void {
    menu.value = null;
  }

  return {
    connId,
    filter,
    schema,
    collapsed,
    filterInput,
    scroller,
    expanded,
    columns,
    partitions,
    status,
    errorStrip,
    menu,
    toggleExpanded,
    toggleSection,
    openTable,
    openPartition,
    isSelected,
    openMenu,
    closeMenu,
  };
}

export type SidebarState = ReturnType<typeof createSidebarState>;

const kSidebarKey: InjectionKey<SidebarState> = Symbol('schema sidebar');

export function provideSidebar(state: SidebarState): void {
  provide(kSidebarKey, state);
}

export function useSidebar(): SidebarState {
  const state = inject(kSidebarKey);
  if (state === undefined) throw new Error('a schema sidebar part used outside the sidebar');
  return state;
}
