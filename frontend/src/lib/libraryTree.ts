// The saved-queries list: filtered, grouped by folder, folders collapsed with everything below them.

export interface TreeQuery {
  rel: string;
  name: string;
  title: string;
  folder: string;
  description: string | null;
  connection: string | null;
  sql: string;
}

export interface TreeGroup<Q extends TreeQuery> {
  folder: string;
  /** The folder's last path part ("" for the root). */
  label: string;
  depth: number;
  queries: Q[];
  /** Hidden because a folder above it is collapsed. */
  hidden: boolean;
}

const lower = (text: string | null | undefined) => (text ?? '').trim().toLowerCase();

export function matchesSearch(query: TreeQuery, search: string): boolean {
  const needle = lower(search);
  if (needle === '') return true;
  return [query.name, query.title, query.description, query.connection, query.sql].some((field) =>
    (field ?? '').toLowerCase().includes(needle),
  );
}

/** Saved queries grouped by folder; every library folder listed (even empty) while nothing filters. */
export function groupQueries<Q extends TreeQuery>(
  queries: readonly Q[],
  folders: readonly string[],
  options: { search: string; connection: string | null; collapsed: ReadonlySet<string> },
): TreeGroup<Q>[] {
  const onlyConnection = options.connection !== null;
  const kept = queries.filter(
    (query) =>
      (!onlyConnection || lower(query.connection) === lower(options.connection)) &&
      matchesSearch(query, options.search),
  );
  const byFolder = new Map<string, Q[]>();
  const filtering = lower(options.search) !== '' || onlyConnection;
  if (!filtering) for (const folder of folders) byFolder.set(folder, []);
  for (const query of kept) byFolder.set(query.folder, [...(byFolder.get(query.folder) ?? []), query]);
  const root = byFolder.get('') ?? [];
  byFolder.delete('');
  const named = [...byFolder.keys()].sort((a, b) => a.localeCompare(b));
  const groups: TreeGroup<Q>[] = [];
  if (root.length > 0) groups.push({ folder: '', label: '', depth: 0, queries: root, hidden: false });
  for (const folder of named) {
    const parts = folder.split('/');
    const hidden = parts.slice(0, -1).some((_, index) => options.collapsed.has(parts.slice(0, index + 1).join('/')));
    groups.push({
      folder,
      label: parts.at(-1) ?? folder,
      depth: parts.length - 1,
      queries: byFolder.get(folder) ?? [],
      hidden,
    });
  }
  return groups;
}
