import { describe, expect, it } from 'vitest';
import {
  acceptFiles,
  chipLabel,
  chipTitle,
  formatSize,
  pastedImageName,
  suggestionsFor,
  type FileCandidate,
} from './attachments';

const png = (size: number) => {
  const bytes = new Uint8Array(size);
  bytes.set([137, 80, 78, 71, 13, 10, 26, 10]);
  return bytes;
};
const text = (value: string) => new TextEncoder().encode(value);
const utf16 = new Uint8Array([0xff, 0xfe, 0x68, 0x00, 0x69, 0x00]);
const candidate = (name: string, bytes: Uint8Array): FileCandidate => ({
  name,
  size: bytes.length,
  bytes: async () => bytes,
});
const opts = (pasted = false) => {
  let n = 0;
  return { pasted, now: new Date(2026, 0, 2, 3, 4, 5), nextId: () => `f${++n}` };
};

describe('attaching files', () => {
  it.each<[string, number, FileCandidate[], string[], string]>([
    ['a text file', 0, [candidate('a.sql', text('select 1'))], ['text'], ''],
    ['a PNG', 0, [candidate('p.png', png(100))], ['image'], ''],
    ['a PDF', 0, [candidate('d.pdf', text('%PDF-1.7'))], ['pdf'], ''],
    ['an empty file', 0, [candidate('', new Uint8Array())], [], '“file” is empty.'],
    ['a 6 MB PNG', 0, [candidate('big.png', png(6 * 1_048_576))], [], '“big.png” is too large: images up to 5.0 MB.'],
    [
      'a UTF-16 text',
      0,
      [candidate('u.txt', utf16)],
      [],
      "“u.txt” isn't an image (PNG, JPEG, GIF, WebP), a PDF or a text file.",
    ],
    [
      'a text over 256 KB',
      0,
      [candidate('t.csv', text('a'.repeat(300 * 1024)))],
      [],
      '“t.csv” is too large: text files up to 256 KB.',
    ],
    [
      'an eleventh file',
      9,
      [candidate('a', text('a')), candidate('b', text('b')), candidate('c', text('c'))],
      ['text'],
      'At most 10 files per message.',
    ],
    [
      'messages of one attempt join with spaces',
      0,
      [candidate('x', new Uint8Array()), candidate('u.txt', utf16), candidate('ok', text('ok'))],
      ['text'],
      "“x” is empty. “u.txt” isn't an image (PNG, JPEG, GIF, WebP), a PDF or a text file.",
    ],
  ])('%s', async (_name, waiting, candidates, kinds, message) => {
    const result = await acceptFiles(waiting, candidates, opts());
    expect(result.files.map((file) => file.kind)).toEqual(kinds);
    expect(result.message).toBe(message);
  });

  it('over 20 MB is refused without reading the bytes', async () => {
    const result = await acceptFiles(
      0,
      [{ name: 'huge', size: 21 * 1_048_576, bytes: () => Promise.reject(new Error('read')) }],
      opts(),
    );
    expect(result.message).toBe('“huge” is too large (21.0 MB).');
  });

  it('a pasted screenshot gets a dated name and a preview; a dropped one keeps its name', async () => {
    const pasted = await acceptFiles(0, [candidate('image.png', png(20))], opts(true));
    expect(pasted.files[0]).toMatchObject({ name: 'Screenshot 2026-01-02 03.04.05.png', id: 'f1' });
    expect(pasted.files[0]!.preview?.startsWith('data:image/png;base64,')).toBe(true);
    const dropped = await acceptFiles(0, [candidate('image.png', png(20))], opts(false));
    expect(dropped.files[0]!.name).toBe('image.png');
    expect(pastedImageName('IMAGE.JPEG', 'jpeg', new Date(2026, 0, 2, 3, 4, 5))).toBe(
      'Screenshot 2026-01-02 03.04.05.jpg',
    );
  });

  it.each<[number, string]>([
    [999, '999 B'],
    [1536, '2 KB'],
    [1_048_576, '1.0 MB'],
  ])('%i bytes print as %s', (bytes, shown) => expect(formatSize(bytes)).toBe(shown));
});

describe('chips', () => {
  it.each<[Record<string, unknown> & { kind: string }, string, string]>([
    [
      { kind: 'editorSql', title: 'Query 1', sql: 'select 1\nfrom t', selection: true },
      'Selection · 2 lines',
      'Query 1: select 1',
    ],
    [{ kind: 'error', sql: 'selec', message: 'syntax error', code: '42601' }, 'Error 42601', 'syntax error\nselec'],
    [{ kind: 'error', sql: 's', message: 'm', code: null, number: 1064 }, 'Error 1064', 'm\ns'],
    [
      {
        kind: 'result',
        sql: `select ${'x'.repeat(80)}`,
        columns: [{}, {}],
        rows: [[1, 2]],
        rowCount: 1234,
        truncated: true,
      },
      'Result · 1,234 rows',
      `select ${'x'.repeat(50)}… — 2 columns, 1 row shared (of more)`,
    ],
    [
      { kind: 'table', schema: 'public', name: 'users' },
      'Table public.users',
      'The assistant can describe it and query it (read-only).',
    ],
    [
      { kind: 'rows', table: 'public.users', columns: ['id', 'name'], rows: [[1], [2]] },
      '2 rows · public.users',
      'id, name',
    ],
    [
      { kind: 'sessions', rows: [{}, {}], focus: null },
      'Sessions · 2',
      '2 sessions shared (their statements without literals)',
    ],
  ])('%j', (attachment, label, title) => {
    expect(chipLabel(attachment)).toBe(label);
    expect(chipTitle(attachment)).toBe(title);
  });

  it.each<[string[], string]>([
    [[], ''],
    [['table', 'error'], 'Why does this fail?'],
    [['editorSql', 'result'], 'Explain this result'],
  ])('suggestions for %j start with %s', (kinds, first) => {
    expect(suggestionsFor(kinds.map((kind) => ({ kind })))[0] ?? '').toBe(first);
  });
});
