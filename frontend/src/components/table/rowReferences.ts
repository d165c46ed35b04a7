// The links around one table's rows: its columns that point at other rows (keys, and links the user declared),
// and the keys and declared links of other tables that point at the current row, counted for the row panel.
import { computed, onBeforeUnmount, ref, watch, type Ref } from 'vue';
import { api, dataLinksApi, type TableInfo } from '../../bridge/commands';
import { childTableName, declaredLinksOf, type DeclaredLink } from '../../lib/datamap/declaredLinks';
import { tableNodeId } from '../../lib/datamap/nodeIds';
import { isBinaryType } from '../../lib/changeset';
import type { ColumnBrief } from '../../lib/gridColumns';
import { columnLinks, type LinkTarget } from '../../lib/tableLinks';
import { usePanelsStore } from '../../stores/panels';
import { useWorkspaceStore } from '../../stores/workspace';
import type { RowReference } from '../grid/RowInspector.vue';

interface IncomingForeignKey {
  name: string;
  schema?: string | null;
  table: string;
  columns: string[];
  refColumns: string[];
}

type Count = { count: number; capped: boolean };

const kCountsDelayMs = 200;

function incomingKey(fk: { name: string; schema?: string | null; table: string }): string {
  return JSON.stringify([fk.schema ?? null, fk.table, fk.name]);
}

function valueText(value: unknown): string {
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}

export function useRowReferences(source: {
  connId: () => string;
  table: () => TableInfo;
  columns: () => readonly ColumnBrief[];
  currentRow: Ref<readonly unknown[] | null>;
}) {
  const panels = usePanelsStore();
  const workspace = useWorkspaceStore();
  const linkTargets = ref<Record<string, LinkTarget>>({});
  const comments = ref<Record<string, string>>({});
  const incoming = ref<IncomingForeignKey[]>([]);
  // Per incoming key (schema, table and name): the count for the current row; null while unknown.
  const referenceCounts = ref<Map<string, Count> | null>(null);
  const declaredIncoming = ref<DeclaredLink[]>([]);
  // Per declared link id: the count for the current row; null while unknown.
  const declaredCounts = ref<Map<string, Count> | null>(null);

  const nodeId = (): string => tableNodeId(source.table().schema, source.table().name);

  async function loadDeclaredLinks(): Promise<void> {
    let answer: unknown;
    try {
      answer = await dataLinksApi.vfks(source.connId());
    } catch {
      return;
    }
    const declared = declaredLinksOf(answer, nodeId(), linkTargets.value);
    linkTargets.value = declared.targets;
    declaredIncoming.value = declared.incoming;
  }

  async function loadLinks(): Promise<void> {
    try {
      const structure = (await api.tableStructure(source.connId(), source.table())) as { columns?: unknown };
      const links = columnLinks(Array.isArray(structure.columns) ? structure.columns : []);
      linkTargets.value = links.targets;
      comments.value = links.comments;
    } catch {
      linkTargets.value = {};
      comments.value = {};
      return;
    }
    await loadDeclaredLinks();
  }

  async function loadIncoming(): Promise<void> {
    try {
      incoming.value = (await api.incomingForeignKeys(
        source.connId(),
        source.table(),
      )) as unknown as IncomingForeignKey[];
    } catch {
      incoming.value = [];
    }
  }

  function currentRowObject(): Record<string, unknown> | null {
    const row = source.currentRow.value;
    if (row === null) return null;
    return Object.fromEntries(source.columns().map((column, index) => [column.name, row[index] ?? null]));
  }

  let countsGeneration = 0;
  let countsTimer: ReturnType<typeof setTimeout> | null = null;

  async function loadCounts(): Promise<void> {
    const mine = ++countsGeneration;
    const row = currentRowObject();
    if (row === null) return;
    const binary = source
      .columns()
      .filter((column) => isBinaryType(column.dataType))
      .map((c) => c.name);
    let answer: { fk: IncomingForeignKey; count: number; capped: boolean }[] = [];
    try {
      if (incoming.value.length > 0) {
        answer = (await api.referencingCounts(
          source.connId(),
          source.table(),
          row,
          binary,
        )) as unknown as typeof answer;
      }
    } catch {
      answer = [];
    }
    if (mine !== countsGeneration) return;
    referenceCounts.value = new Map(
      answer.map((entry) => [incomingKey(entry.fk), { count: entry.count, capped: entry.capped }]),
    );
    if (declaredIncoming.value.length === 0) return;
    let declared: { vfk: DeclaredLink; count: number; capped: boolean }[];
    try {
      declared = (await dataLinksApi.vfkReferencing(
        source.connId(),
        source.table(),
        row,
      )) as unknown as typeof declared;
    } catch {
      declared = [];
    }
    if (mine !== countsGeneration) return;
    declaredCounts.value = new Map(
      declared.map((entry) => [entry.vfk.id, { count: entry.count, capped: entry.capped }]),
    );
  }

  // The counts follow the current row 200 ms after its last change, and only while the row panel shows them.
  watch([source.currentRow, () => panels.inspectorOpen, incoming, declaredIncoming], () => {
    if (countsTimer !== null) clearTimeout(countsTimer);
    countsTimer = null;
    countsGeneration += 1;
    referenceCounts.value = null;
    declaredCounts.value = null;
    const linked = incoming.value.length > 0 || declaredIncoming.value.length > 0;
    if (source.currentRow.value === null || !panels.inspectorOpen || !linked) return;
    countsTimer = setTimeout(() => void loadCounts(), kCountsDelayMs);
  });
  onBeforeUnmount(() => {
    if (countsTimer !== null) clearTimeout(countsTimer);
  });

  const references = computed<RowReference[]>(() =>
    incoming.value
      .map((fk) => {
        const counted = referenceCounts.value;
        const entry = counted?.get(incomingKey(fk));
        return {
          label: `${fk.table}.${fk.columns.join(', ')}`,
          table: fk.table,
          declared: false,
          count: counted === null ? null : (entry?.count ?? 0),
          capped: entry?.capped ?? false,
        };
      })
      .concat(
        declaredIncoming.value.map((link) => {
          const counted = declaredCounts.value;
          const entry = counted?.get(link.id);
          return {
            label: `${childTableName(link)}.${link.childColumns.join(', ')}`,
            table: childTableName(link),
            declared: true,
            count: counted === null ? null : (entry?.count ?? 0),
            capped: entry?.capped ?? false,
          };
        }),
      ),
  );

  function followDeclared(link: DeclaredLink | undefined): void {
    const value = currentRowObject()?.[link?.parentColumns[0] ?? ''];
    const column = link?.childColumns[0];
    if (link === undefined || column === undefined || value === null || value === undefined) return;
    workspace.navigateToRow(childTableName(link), column, valueText(value));
  }

  /** Opens the rows of the referencing table that point at the current row. */
  function followReference(index: number): void {
    if (index >= incoming.value.length) return followDeclared(declaredIncoming.value[index - incoming.value.length]);
    const fk = incoming.value[index];
    const value = currentRowObject()?.[fk?.refColumns[0] ?? ''];
    const column = fk?.columns[0];
    if (fk === undefined || column === undefined || value === null || value === undefined) return;
    workspace.navigateToRow(fk.table, column, valueText(value));
  }

  function load(): void {
    void loadLinks();
    void loadIncoming();
  }

  return { linkTargets, comments, references, load, followReference };
}
