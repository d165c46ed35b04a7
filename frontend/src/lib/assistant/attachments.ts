// Context attachments and attached files of an assistant message: the pending
// caps, the file checks with their messages, chip texts and the suggestions.

export type AttachmentRecord = Record<string, unknown> & { kind: string };

export type FileKind = 'image' | 'pdf' | 'text';

export interface PendingFile {
  id: string;
  name: string;
  size: number;
  kind: FileKind;
  data: string;
  preview?: string;
}

export const kMaxPendingAttachments = 8;
export const kMaxPendingFiles = 10;
const kMB = 1_048_576;
const kMaxFileBytes = 20 * kMB;
const kKindLimits: Readonly<Record<FileKind, { bytes: number; words: string }>> = {
  image: { bytes: 5 * kMB, words: 'images' },
  pdf: { bytes: 20 * kMB, words: 'PDFs' },
  text: { bytes: 256 * 1024, words: 'text files' },
};

/** Adds one attachment: an equal one (as JSON) changes nothing, a ninth drops the oldest. */
export function addPending(list: readonly AttachmentRecord[], attachment: AttachmentRecord): AttachmentRecord[] {
  const text = JSON.stringify(attachment);
  if (list.some((item) => JSON.stringify(item) === text)) return [...list];
  return [...list, attachment].slice(-kMaxPendingAttachments);
}

/** "<x.y> MB" from 1 MB, "<n> KB" from 1 KB, else "<n> B". */
export function formatSize(bytes: number): string {
  if (bytes >= kMB) return `${(bytes / kMB).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${bytes} B`;
}

function startsWith(bytes: Uint8Array, prefix: readonly number[], at = 0): boolean {
  return bytes.length >= at + prefix.length && prefix.every((value, index) => bytes[at + index] === value);
}

const ascii = (text: string) => [...text].map((char) => char.charCodeAt(0));

/** The kind and, for an image, its type; null when the bytes are none of the accepted kinds. */
export function sniffKind(bytes: Uint8Array): { kind: FileKind; imageType?: string } | null {
  if (startsWith(bytes, [137, 80, 78, 71, 13, 10, 26, 10])) return { kind: 'image', imageType: 'png' };
  if (startsWith(bytes, [255, 216, 255])) return { kind: 'image', imageType: 'jpeg' };
  if (startsWith(bytes, [71, 73, 70, 56])) return { kind: 'image', imageType: 'gif' };
  if (bytes.length >= 12 && startsWith(bytes, ascii('RIFF')) && startsWith(bytes, ascii('WEBP'), 8))
    return { kind: 'image', imageType: 'webp' };
  if (startsWith(bytes, ascii('%PDF-'))) return { kind: 'pdf' };
  if (bytes.includes(0)) return null;
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return { kind: 'text' };
  } catch {
    return null;
  }
}

export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let start = 0; start < bytes.length; start += 0x8000)
    binary += String.fromCharCode(...bytes.subarray(start, start + 0x8000));
  return btoa(binary);
}

const two = (value: number) => String(value).padStart(2, '0');

/** A pasted image called "image.png" and the like gets a dated screenshot name. */
export function pastedImageName(name: string, imageType: string | undefined, now: Date): string {
  if (name !== '' && !/^image\.(png|jpe?g|gif|webp)$/i.test(name)) return name;
  const ext = imageType === 'jpeg' ? 'jpg' : (imageType ?? 'png');
  const date = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  const time = `${two(now.getHours())}.${two(now.getMinutes())}.${two(now.getSeconds())}`;
  return `Screenshot ${date} ${time}.${ext}`;
}

export interface FileCandidate {
  name: string;
  size: number;
  bytes: () => Promise<Uint8Array>;
}

/**
 * Checks the candidates in order against the files already waiting; answers the
 * accepted files and the messages, joined with spaces, for the rest.
 */
export async function acceptFiles(
  waiting: number,
  candidates: readonly FileCandidate[],
  options: { pasted: boolean; now: Date; nextId: () => string },
): Promise<{ files: PendingFile[]; message: string }> {
  const files: PendingFile[] = [];
  const messages: string[] = [];
  for (const candidate of candidates) {
    if (waiting + files.length >= kMaxPendingFiles) {
      messages.push(`At most ${kMaxPendingFiles} files per message.`);
      break;
    }
    const name = candidate.name === '' ? 'file' : candidate.name;
    if (candidate.size === 0) {
      messages.push(`“${name}” is empty.`);
      continue;
    }
    if (candidate.size > kMaxFileBytes) {
      messages.push(`“${name}” is too large (${formatSize(candidate.size)}).`);
      continue;
    }
    const bytes = await candidate.bytes();
    const sniffed = sniffKind(bytes);
    if (sniffed === null) {
      messages.push(`“${name}” isn't an image (PNG, JPEG, GIF, WebP), a PDF or a text file.`);
      continue;
    }
    const limit = kKindLimits[sniffed.kind];
    if (bytes.length > limit.bytes) {
      messages.push(`“${name}” is too large: ${limit.words} up to ${formatSize(limit.bytes)}.`);
      continue;
    }
    const data = toBase64(bytes);
    const finalName =
      options.pasted && sniffed.kind === 'image'
        ? pastedImageName(candidate.name, sniffed.imageType, options.now)
        : name;
    const file: PendingFile = { id: options.nextId(), name: finalName, size: bytes.length, kind: sniffed.kind, data };
    if (sniffed.kind === 'image') file.preview = `data:image/${sniffed.imageType};base64,${data}`;
    files.push(file);
  }
  return { files, message: messages.join(' ') };
}

const grouped = (value: number) => value.toLocaleString('en-US');
const count = (value: number, word: string) => `${grouped(value)} ${word}${value === 1 ? '' : 's'}`;
const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const str = (value: unknown) => (typeof value === 'string' ? value : '');
const list = (value: unknown) => (Array.isArray(value) ? value : []);

function firstLine(sql: unknown): string {
  const line = str(sql).split('\n')[0] ?? '';
  return line.length > 60 ? `${line.slice(0, 57)}…` : line;
}

export function chipLabel(attachment: AttachmentRecord): string {
  const a = attachment;
  switch (a.kind) {
    case 'editorSql':
      return `${a.selection ? 'Selection' : 'Statement'} · ${count(str(a.sql).split('\n').length, 'line')}`;
    case 'error':
      if (str(a.code) !== '') return `Error ${str(a.code)}`;
      return typeof a.number === 'number' ? `Error ${a.number}` : 'Error';
    case 'plan':
      return 'Query plan';
    case 'result':
      return `Result · ${count(num(a.rowCount), 'row')}`;
    case 'table':
      return a.schema ? `Table ${str(a.schema)}.${str(a.name)}` : `Table ${str(a.name)}`;
    case 'sessions':
      return a.focus !== null && a.focus !== undefined
        ? `Session ${String(a.focus)}`
        : `Sessions · ${grouped(list(a.rows).length)}`;
    case 'topQueries':
      return a.focus === true ? 'Top query' : `Top queries · ${grouped(list(a.rows).length)}`;
    case 'server':
      return 'Server overview';
    case 'rows':
      return `${count(list(a.rows).length, 'row')} · ${str(a.table)}`;
    default:
      return a.kind;
  }
}

export function chipTitle(attachment: AttachmentRecord): string {
  const a = attachment;
  switch (a.kind) {
    case 'editorSql':
      return str(a.title) !== '' ? `${str(a.title)}: ${firstLine(a.sql)}` : firstLine(a.sql);
    case 'error':
      return `${str(a.message)}\n${firstLine(a.sql)}`;
    case 'plan':
      return `Plan of: ${firstLine(a.sql)}`;
    case 'result':
      return `${firstLine(a.sql)} — ${count(list(a.columns).length, 'column')}, ${count(list(a.rows).length, 'row')} shared${a.truncated ? ' (of more)' : ''}`;
    case 'table':
      return 'The assistant can describe it and query it (read-only).';
    case 'sessions':
      return `${count(list(a.rows).length, 'session')} shared (their statements without literals)`;
    case 'topQueries':
      return `${count(list(a.rows).length, 'statement')} from ${str(a.source) || 'the statement statistics'} (without literals)`;
    case 'server':
      return 'Version, sizes, changed settings and replication (secret settings and addresses hidden)';
    case 'rows':
      return list(a.columns).map(String).join(', ');
    default:
      return '';
  }
}

const kSuggestions: readonly [string, readonly string[]][] = [
  ['error', ['Why does this fail?', 'Fix this query']],
  ['plan', ['Make it faster', 'Explain this plan']],
  ['topQueries', ['Why is this query expensive?', 'Which index would help?', 'What should I tune first?']],
  ['sessions', ['Who is blocking whom?', 'Which sessions look stuck?']],
  ['server', ['Anything unusual in these settings?', 'Is replication healthy?']],
  ['result', ['Explain this result', 'Chart this result', 'Anything unusual in these rows?']],
  ['rows', ['Explain these rows', 'What do these rows have in common?']],
  ['table', ['What is this table for?', 'Profile this table', 'How does it relate to other tables?']],
  ['editorSql', ['Explain this query', 'Make it faster', 'Find bugs in this query']],
];

/** The suggestions of the first pending kind in priority order; none when nothing is pending. */
export function suggestionsFor(pending: readonly AttachmentRecord[]): readonly string[] {
  const kinds = new Set(pending.map((item) => item.kind));
  return kSuggestions.find(([kind]) => kinds.has(kind))?.[1] ?? [];
}
