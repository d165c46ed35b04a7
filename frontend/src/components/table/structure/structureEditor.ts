// The state and the operations of the structure view, shared by its cards: each change to a table is an operation
// previewed as SQL, then asked about (a dropped column, a production connection) before it runs.
import { computed, inject, onBeforeUnmount, provide, reactive, ref, watch, type InjectionKey } from 'vue';
import { api, errorText, type TableInfo } from '../../../bridge/commands';
import { useNamedProductionGuard } from '../../../bridge/production';
import {
  addColumnOp,
  addConstraintOp,
  addIndexOp,
  alterColumnOp,
  columnCommentOp,
  constraintDraftReady,
  constraintLines,
  createTableOp,
  ddlSketch,
  emptyConstraintDraft,
  emptyIndexDraft,
  engineRules,
  infoLine,
  isCommentOp,
  matchingColumns,
  newTableColumn,
  tableCommentOp,
  type ColumnDraft,
  type ConstraintDraft,
  type DdlOp,
  type PartitionInfo,
  type StructColumn,
  type TableStructure,
} from '../../../lib/structure';
import { tableKey } from '../../../lib/schemaTree';
import { connectionFactsById, useConnectionsStore } from '../../../stores/connections';
import { useSettingsStore } from '../../../stores/settings';
import { useShortcutsStore } from '../../../stores/shortcuts';
import { useWorkspaceStore } from '../../../stores/workspace';
import { columnNodeId, tableNodeId } from '../../../lib/datamap/nodeIds';
import { useDataToolsStore } from '../../../stores/dataTools';

export interface StructureProps {
  table: TableInfo | null;
  connId: string;
  focused: boolean;
  createOnly: boolean;
}

export interface StructureEvents {
  (event: 'switchSub', sub: 'data'): void;
  (event: 'done', name: string | null): void;
  (event: 'renamed', old: TableInfo, renamed: TableInfo): void;
}

export function useStructureEditor(props: StructureProps, emit: StructureEvents) {
  const connections = useConnectionsStore();
  const settings = useSettingsStore();
  const shortcuts = useShortcutsStore();
  const workspace = useWorkspaceStore();

  const connection = computed(() => connections.byId(props.connId));
  const engine = computed(() => String(connection.value?.engine ?? ''));
  const rules = computed(() => engineRules(engine.value, props.table?.kind));
  const isProduction = computed(() => connection.value?.isProduction === true);

  const commentGuard = useNamedProductionGuard(() => props.connId, connectionFactsById(connections));

  const structure = ref<TableStructure | null>(null);
  const estimate = ref<number | null>(null);
  const partitions = ref<{ method: string; partitions: PartitionInfo[] } | null>(null);
  const loading = ref(false);
  const errorMessage = ref('');

  // The open forms and toggles.
  const creating = ref(props.createOnly);
  const newTable = reactive({ name: '', columns: [newTableColumn(true)] as ColumnDraft[] });
  const showAddColumn = ref(false);
  const newColumn = reactive({ name: '', dataType: 'VARCHAR(255)', default: '', nullable: true });
  const showAddIndex = ref(false);
  const newIndex = reactive(emptyIndexDraft());
  const showAddConstraint = ref(false);
  const newConstraint = reactive<ConstraintDraft>(emptyConstraintDraft());
  const renamingTable = ref(false);
  const newTableName = ref('');
  const editingComment = ref(false);
  const commentText = ref('');
  const showInfo = ref(false);
  const showStats = ref(false);
  const showNotes = ref(false);
  const showDependencies = ref(false);
  // Only the main window shows the impact dialog: a popped-out tab offers no button that nothing would answer.
  const dataTools = useDataToolsStore();

  function openTableImpact(): void {
    if (props.table)
      dataTools.openImpact(props.connId, tableNodeId(props.table.schema, props.table.name), props.table.name);
  }

  function openColumnImpact(column: string): void {
    const table = props.table;
    if (table)
      dataTools.openImpact(props.connId, columnNodeId(table.schema, table.name, column), `${table.name}.${column}`);
  }
  const search = ref('');
  // One editing row under one column at a time.
  const columnEdit = ref<{ column: string; mode: 'alter' | 'rename' | 'comment' } | null>(null);
  const columnEditText = ref('');
  const columnEditNullable = ref(true);

  // The operation being previewed, and the questions asked before it runs.
  const pending = ref<DdlOp | null>(null);
  const previewSql = ref('');
  const askDrop = ref<string | null>(null);
  const askProduction = ref(false);

  const tableName = computed(() => props.table?.name ?? '');
  const shownColumns = computed(() => matchingColumns(structure.value?.columns ?? [], search.value));
  const constraints = computed(() => (structure.value ? constraintLines(structure.value) : []));
  const details = computed(() => {
    if (!props.table) return null;
    return workspace.get(props.connId)?.details?.[tableKey(props.table)] ?? null;
  });
  const info = computed(() => {
    const known = details.value;
    const rows = typeof known?.rowEstimate === 'number' ? known.rowEstimate : estimate.value;
    const size = typeof known?.sizeBytes === 'number' ? known.sizeBytes : null;
    return infoLine(props.table?.kind, rows, size);
  });
  const sketch = computed(() =>
    props.table && structure.value ? ddlSketch(engine.value, props.table, structure.value) : '',
  );

  let generation = 0;
  async function load(): Promise<void> {
    const mine = ++generation;
    partitions.value = null;
    errorMessage.value = '';
    const table = props.table;
    if (!table) {
      structure.value = null;
      return;
    }
    loading.value = true;
    try {
      const answer = (await api.tableStructure(props.connId, table)) as unknown as TableStructure;
      if (mine !== generation) return;
      structure.value = answer;
    } catch (error) {
      if (mine !== generation) return;
      structure.value = null;
      errorMessage.value = errorText(error);
      return;
    } finally {
      if (mine === generation) loading.value = false;
    }
    if (rules.value.partitions) void loadPartitions(mine, table);
    void loadEstimate(mine, table);
    void loadScript(mine, table);
  }

  // The Info card's DDL is the table's CREATE script, with its checks and foreign keys; the sketch drawn from the
  // structure stands in only while the script is read or when it can't be.
  const script = ref<string | null>(null);
  async function loadScript(mine: number, table: TableInfo): Promise<void> {
    script.value = null;
    try {
      const text = await api.scriptTable(props.connId, table, 'create');
      if (mine === generation) script.value = text;
    } catch {
      // the sketch stays
    }
  }

  // Only the Info line uses the count: its failure leaves the line without one.
  async function loadEstimate(mine: number, table: TableInfo): Promise<void> {
    estimate.value = null;
    try {
      const page = (await api.fetchRows(props.connId, table, { limit: 1, offset: 0, sort: null, filters: [] })) as {
        totalEstimate?: number | null;
        rows?: unknown[];
      };
      if (mine === generation) estimate.value = page.totalEstimate ?? page.rows?.length ?? null;
    } catch {
      if (mine === generation) estimate.value = null;
    }
  }

  async function loadPartitions(mine: number, table: TableInfo): Promise<void> {
    try {
      const answer = (await api.tablePartitions(props.connId, table)) as {
        method?: string | null;
        partitions?: PartitionInfo[];
      };
      if (mine === generation && answer?.method) {
        partitions.value = { method: answer.method, partitions: answer.partitions ?? [] };
      }
    } catch {
      // No partitions card then.
    }
  }

  watch(
    () => (props.table ? tableKey(props.table) : null),
    () => {
      creating.value = props.createOnly;
      void load();
    },
    { immediate: true },
  );

  let unregister: (() => void) | null = null;
  watch(
    () => props.focused,
    (focused) => {
      unregister?.();
      unregister = focused ? shortcuts.register('structure:refresh', () => void load()) : null;
    },
    { immediate: true },
  );
  onBeforeUnmount(() => unregister?.());

  async function preview(op: DdlOp): Promise<void> {
    errorMessage.value = '';
    try {
      const sql = await api.previewDdl(props.connId, op);
      pending.value = op;
      previewSql.value = sql;
    } catch (error) {
      errorMessage.value = errorText(error);
    }
  }

  function closePreview(): void {
    pending.value = null;
    previewSql.value = '';
  }

  function execute(): void {
    const op = pending.value;
    if (!op) return;
    if (op.op === 'dropColumn' && settings.rails.warnDropTruncate) {
      askDrop.value = String(op.column);
      return;
    }
    afterDropConfirmed();
  }

  function answerDrop(yes: boolean): void {
    askDrop.value = null;
    if (yes) afterDropConfirmed();
    else closePreview();
  }

  function afterDropConfirmed(): void {
    const op = pending.value;
    if (!op) return;
    if (!isCommentOp(op) && isProduction.value && settings.rails.warnProductionWrites) {
      askProduction.value = true;
      return;
    }
    void run(op);
  }

  function answerProduction(yes: boolean): void {
    askProduction.value = false;
    const op = pending.value;
    if (yes && op) void run(op);
  }

  async function run(op: DdlOp): Promise<void> {
    if (isCommentOp(op)) await runComment(op);
    else await runDdl(op);
  }

  async function refreshTables(): Promise<void> {
    try {
      await workspace.loadTables(props.connId);
    } catch {
      // The table list catches up on the next refresh.
    }
  }

  // A rename also reaches the triggers, indexes and details that name the table.
  async function refreshSchema(): Promise<void> {
    try {
      await workspace.refreshSchema(props.connId);
    } catch {
      // The sidebar catches up on the next refresh.
    }
  }

  async function runComment(op: DdlOp): Promise<void> {
    const sql = previewSql.value;
    const message = `This changes a comment of ${tableName.value} on “${commentGuard.conn.value?.name ?? props.connId}”, a production connection.\n\n${sql}`;
    try {
      const ran = await commentGuard.write('Change a comment on PRODUCTION', message, (confirm) =>
        api.setComment(props.connId, op, confirm),
      );
      if (!ran) return;
      closePreview();
      editingComment.value = false;
      columnEdit.value = null;
      await refreshTables();
      await load();
    } catch (error) {
      closePreview();
      errorMessage.value = errorText(error);
    }
  }

  async function runDdl(op: DdlOp): Promise<void> {
    try {
      await api.applyDdl(props.connId, op, true);
    } catch (error) {
      closePreview();
      errorMessage.value = errorText(error);
      return;
    }
    closePreview();
    showAddColumn.value = false;
    showAddIndex.value = false;
    showAddConstraint.value = false;
    renamingTable.value = false;
    columnEdit.value = null;
    if (op.op === 'createTable') {
      creating.value = false;
      if (props.createOnly) {
        await refreshTables();
        emit('done', String(op.name));
        return;
      }
      resetNewTable();
    }
    await (op.op === 'renameTable' ? refreshSchema() : refreshTables());
    const old = props.table;
    if (op.op === 'renameTable' && old) {
      const renamed = workspace
        .get(props.connId)
        ?.tables.find((table) => (table.schema ?? '') === (old.schema ?? '') && table.name === op.newName);
      if (renamed) {
        emit('renamed', old, renamed);
        workspace.replaceTable(old, renamed);
      }
    }
    await load();
  }

  function resetNewTable(): void {
    newTable.name = '';
    newTable.columns = [newTableColumn(true)];
  }

  function cancelCreate(): void {
    creating.value = false;
    resetNewTable();
    if (props.createOnly) emit('done', null);
  }

  function previewCreate(): void {
    if (newTable.name.trim() !== '') void preview(createTableOp(newTable.name, newTable.columns));
  }

  function previewAddColumn(): void {
    if (props.table && newColumn.name.trim() !== '') void preview(addColumnOp(props.table, newColumn));
  }

  function previewAddIndex(): void {
    if (!props.table || newIndex.name.trim() === '' || newIndex.columns.trim() === '') return;
    void preview(addIndexOp(props.table, newIndex, rules.value));
  }

  function previewAddConstraint(): void {
    if (props.table && constraintDraftReady(newConstraint)) void preview(addConstraintOp(props.table, newConstraint));
  }

  function previewRenameTable(): void {
    const name = newTableName.value.trim();
    if (props.table && name !== '' && name !== props.table.name) {
      void preview({ op: 'renameTable', table: props.table, newName: name });
    }
  }

  function previewTableComment(): void {
    if (props.table) void preview(tableCommentOp(props.table, commentText.value));
  }

  function openColumnEdit(column: StructColumn, mode: 'alter' | 'rename' | 'comment'): void {
    columnEdit.value = { column: column.name, mode };
    columnEditText.value = mode === 'alter' ? column.dataType : mode === 'comment' ? (column.comment ?? '') : '';
    columnEditNullable.value = column.nullable;
  }

  const columnEditReady = computed(() => {
    const edit = columnEdit.value;
    if (!edit) return false;
    const text = columnEditText.value.trim();
    if (edit.mode === 'alter') return text !== '';
    if (edit.mode === 'rename') return text !== '' && text !== edit.column;
    return true;
  });

  function previewColumnEdit(column: StructColumn): void {
    const edit = columnEdit.value;
    if (!props.table || !edit || !columnEditReady.value) return;
    if (edit.mode === 'alter') {
      void preview(alterColumnOp(props.table, column, columnEditText.value, columnEditNullable.value));
    } else if (edit.mode === 'rename') {
      void preview({
        op: 'renameColumn',
        table: props.table,
        column: column.name,
        newName: columnEditText.value.trim(),
      });
    } else {
      void preview(columnCommentOp(props.table, column.name, columnEditText.value));
    }
  }

  function previewDropColumn(column: StructColumn): void {
    if (props.table) void preview({ op: 'dropColumn', table: props.table, column: column.name });
  }

  function previewDropIndex(name: string): void {
    if (props.table) void preview({ op: 'dropIndex', table: props.table, name });
  }

  function previewDropConstraint(name: string, kind: string): void {
    if (props.table) void preview({ op: 'dropConstraint', table: props.table, name, kind });
  }

  function toggleAddConstraint(): void {
    showAddConstraint.value = !showAddConstraint.value;
    if (showAddConstraint.value) Object.assign(newConstraint, emptyConstraintDraft());
  }

  const kConstraintKinds = [
    { value: 'check', label: 'check' },
    { value: 'unique', label: 'unique' },
    { value: 'foreign', label: 'foreign key' },
    { value: 'primary', label: 'primary key' },
  ] as const;
  const kActions = ['NO ACTION', 'CASCADE', 'SET NULL', 'RESTRICT'];
  const onlineTitle = computed(() =>
    engine.value === 'mssql'
      ? 'WITH (ONLINE = ON): needs Enterprise or Developer edition'
      : 'ALGORITHM=INPLACE LOCK=NONE: writes continue while it builds',
  );

  return {
    workspace,
    engine,
    rules,
    commentGuard,
    structure,
    partitions,
    loading,
    errorMessage,
    creating,
    newTable,
    showAddColumn,
    newColumn,
    showAddIndex,
    newIndex,
    showAddConstraint,
    newConstraint,
    renamingTable,
    newTableName,
    editingComment,
    commentText,
    showInfo,
    showStats,
    showNotes,
    showDependencies,
    dataTools,
    openTableImpact,
    openColumnImpact,
    search,
    columnEdit,
    columnEditText,
    columnEditNullable,
    pending,
    previewSql,
    askDrop,
    askProduction,
    shownColumns,
    constraints,
    info,
    sketch,
    script,
    closePreview,
    execute,
    answerDrop,
    answerProduction,
    cancelCreate,
    previewCreate,
    previewAddColumn,
    previewAddIndex,
    previewAddConstraint,
    previewRenameTable,
    previewTableComment,
    openColumnEdit,
    columnEditReady,
    previewColumnEdit,
    previewDropColumn,
    previewDropIndex,
    previewDropConstraint,
    toggleAddConstraint,
    kConstraintKinds,
    kActions,
    onlineTitle,
  };
}

export type StructureEditor = ReturnType<typeof useStructureEditor>;

const kStructureKey: InjectionKey<StructureEditor> = Symbol('structure view');

export function provideStructure(editor: StructureEditor): void {
  provide(kStructureKey, editor);
}

export function useStructure(): StructureEditor {
  const editor = inject(kStructureKey);
  if (editor === undefined) throw new Error('a structure card used outside the structure view');
  return editor;
}
