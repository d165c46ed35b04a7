// Names in the query library: a saved-query name ("folder/name") as a path inside the library, folder names, and
// the candidates the old local-storage queries are moved under.

// eslint-disable-next-line no-control-regex
const kUnsafeChar = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;
const kMaxPart = 120;
// A Windows device name owns the name whatever extension follows it.
const kDeviceName = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³])(?=\s*(\.|$))/i;

/** One level of a library path made safe; "query" when nothing is left. */
export function cleanPart(part: string): string {
  let clean = part.replace(kUnsafeChar, '-').replace(/\s+/g, ' ').trim().replace(/^\.+/, '');
  clean = [...clean].slice(0, kMaxPart).join('');
  clean = clean.replace(/[.\s]+$/u, '');
  if (clean === '') return 'query';
  return clean.replace(kDeviceName, '$1_');
}

function parts(name: string): string[] {
  return name
    .split(/[\\/]/)
    .map((part) => part.trim())
    .filter((part) => part !== '' && part !== '.' && part !== '..');
}

/** "folder/name" as a relative path ending in ".sql". */
export function relPathForName(name: string): string {
  const cleaned = parts(name).map(cleanPart);
  if (cleaned.length === 0) return 'query.sql';
  const last = cleaned.length - 1;
  if (!/\.sql$/i.test(cleaned[last] ?? '')) cleaned[last] = `${cleaned[last]}.sql`;
  return cleaned.join('/');
}

/** A folder name ("a/b") as a relative folder path; empty when nothing is left. */
export function folderRelPath(name: string): string {
  return parts(name).map(cleanPart).join('/');
}

/** The chart file kept beside a query file. */
export function chartFileName(queryPath: string): string {
  const file = queryPath.split(/[\\/]/).pop() ?? '';
  const base = file.replace(/\.sql$/i, '');
  return `${base === '' ? 'chart' : base}.vl.json`;
}

/** The names an old saved query may take, in order: itself, then "(2)" … "(99)". */
export function migrationCandidates(name: string): string[] {
  const trimmed = name.trim() === '' ? 'query' : name.trim();
  const cut = trimmed.lastIndexOf('/');
  const folder = cut >= 0 ? trimmed.slice(0, cut + 1) : '';
  const leaf = cut >= 0 ? trimmed.slice(cut + 1) : trimmed;
  const names = [trimmed];
  for (let n = 2; n <= 99; n += 1) names.push(`${folder}${leaf} (${n})`);
  return names;
}

/** The file name of a relative path without its ".sql". */
export function fileTitle(rel: string): string {
  return (rel.split('/').pop() ?? rel).replace(/\.sql$/i, '');
}
