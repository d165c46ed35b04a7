// Suggested file names for every save dialog and export menu, and the export
// formats with their extensions and dialog filters.

// Characters no file system of the users' takes in a name, and the control characters.
// eslint-disable-next-line no-control-regex
const kUnsafeRun = /[\\/:*?"<>|\u0000-\u001f\u007f]+/g;
const kMaxLength = 80;
// A Windows device name owns the name whatever extension follows it.
const kDeviceName = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³])(?=\s*(\.|$))/i;

/** `name` made safe as a file name (without extension); `fallback` when nothing is left. */
export function safeFileName(name: string, fallback: string): string {
  let safe = name.replace(kUnsafeRun, '-').trim();
  safe = [...safe].slice(0, kMaxLength).join('');
  safe = safe.replace(/[.\s]+$/u, '').trim();
  if (safe === '') return fallback;
  return safe.replace(kDeviceName, '$1_');
}

export interface ExportFormat {
  key: string;
  format: string;
  label: string;
  badge: string;
  serverOnly: boolean;
  gzip: boolean;
  extension: string;
  filter: string;
}

// prettier-ignore
export const kExportFormats: readonly ExportFormat[] = [
  { key: 'csv', format: 'csv', label: 'CSV', badge: 'CSV', serverOnly: false, gzip: true, extension: 'csv', filter: 'CSV' },
  { key: 'csv-excel', format: 'csv', label: 'CSV for Excel', badge: 'CSV', serverOnly: false, gzip: false, extension: 'csv', filter: 'CSV' },
  { key: 'xlsx', format: 'xlsx', label: 'Excel (.xlsx)', badge: 'XLSX', serverOnly: false, gzip: false, extension: 'xlsx', filter: 'Excel workbook' },
  { key: 'json', format: 'json', label: 'JSON', badge: 'JSON', serverOnly: false, gzip: true, extension: 'json', filter: 'JSON' },
  { key: 'ndjson', format: 'ndjson', label: 'NDJSON (JSON lines)', badge: 'NDJS', serverOnly: true, gzip: true, extension: 'ndjson', filter: 'NDJSON' },
  { key: 'tsv', format: 'tsv', label: 'TSV', badge: 'TSV', serverOnly: true, gzip: true, extension: 'tsv', filter: 'TSV' },
  { key: 'parquet', format: 'parquet', label: 'Parquet', badge: 'PARQ', serverOnly: true, gzip: false, extension: 'parquet', filter: 'Parquet' },
  { key: 'sql', format: 'sql', label: 'SQL INSERT statements', badge: 'SQL', serverOnly: true, gzip: true, extension: 'sql', filter: 'SQL script' },
];

function formatOf(format: string): ExportFormat | undefined {
  return kExportFormats.find((entry) => entry.format === format);
}

/** The formats an export menu offers: all for a server-side export, the four the page writes otherwise. */
export function offeredFormats(serverSide: boolean, exclude: readonly string[] = []): ExportFormat[] {
  return kExportFormats.filter((entry) => (serverSide || !entry.serverOnly) && !exclude.includes(entry.key));
}

/** A format is gzipped only server-side, with gzip on, and when the format may be. */
export function isGzipped(format: string, serverSide: boolean, gzip: boolean): boolean {
  return serverSide && gzip && (formatOf(format)?.gzip ?? false);
}

/** "<safe name>.<extension>", with ".gz" for a gzipped file. */
export function suggestedExportName(name: string, format: string, gzipped = false, fallback = 'export'): string {
  const extension = formatOf(format)?.extension ?? format;
  return `${safeFileName(name, fallback)}.${extension}${gzipped ? '.gz' : ''}`;
}

/** The save dialog's one filter for a format. */
export function exportFilter(format: string, gzipped = false): { name: string; extensions: string[] } {
  const entry = formatOf(format);
  const name = entry?.filter ?? format.toUpperCase();
  return gzipped ? { name: `${name} (gzip)`, extensions: ['gz'] } : { name, extensions: [entry?.extension ?? format] };
}
