import { describe, expect, it } from 'vitest';
import {
  encodeStringEdit,
  historyStep,
  keyInfoLine,
  parseNewTtl,
  parseNewValue,
  parseScore,
  parseTtl,
  replyText,
  scoreTexts,
  stringInView,
  visibleKeyRows,
  type KeyTreeNode,
} from './redisValues';

const leaf = (name: string, fullKey: string): KeyTreeNode => ({ name, fullKey, count: 1, children: [] });

describe('visibleKeyRows', () => {
  const tree: KeyTreeNode[] = [
    leaf('a', 'a'),
    {
      name: 'user',
      count: 3,
      children: [
        { name: '1', fullKey: 'user:1', count: 2, children: [leaf('name', 'user:1:name')] },
        leaf('2', 'user:2'),
      ],
    },
    { name: 'x', count: 1, children: [{ name: '1', count: 1, children: [leaf('y', 'x:1:y')] }] },
  ];

  it('shows children of expanded nodes only, in tree order with their level', () => {
    const collapsed = visibleKeyRows(tree, new Set());
    expect(collapsed.map((row) => row.node.name)).toEqual(['a', 'user', 'x']);
    const user = collapsed[1]!.id;
    const open = visibleKeyRows(tree, new Set([user]));
    expect(open.map((row) => [row.node.name, row.level, row.open])).toEqual([
      ['a', 0, false],
      ['user', 0, true],
      ['1', 1, false],
      ['2', 1, false],
      ['x', 0, false],
    ]);
    const deeper = visibleKeyRows(tree, new Set([user, open[2]!.id]));
    expect(deeper.map((row) => row.node.fullKey ?? row.node.name)).toEqual([
      'a',
      'user',
      'user:1',
      'user:1:name',
      'user:2',
      'x',
    ]);
  });

  it('keeps two same-named groups under different parents apart', () => {
    const rows = visibleKeyRows(tree, new Set());
    const all = new Set(rows.map((row) => row.id));
    const opened = visibleKeyRows(tree, all);
    const x = opened.find((row) => row.node.name === 'x')!;
    const xOne = visibleKeyRows(tree, new Set([...all, x.id])).find(
      (row) => row.level === 1 && row.node.name === '1' && !row.node.fullKey,
    )!;
    expect(xOne.id).not.toBe(opened.find((row) => row.node.fullKey === 'user:1')!.id);
    // A leaf never counts as open, whatever the set holds.
    expect(visibleKeyRows([leaf('a', 'a')], new Set([rows[0]!.id]))[0]!.open).toBe(false);
  });
});

describe('keyInfoLine', () => {
  it.each([
    [
      { type: 'string', length: 1, memoryBytes: 56, encoding: 'embstr', ttlSecs: -1 },
      'string · 1 byte · 56 B in memory · embstr · no TTL',
    ],
    [
      { type: 'hash', length: 2, memoryBytes: 2048, encoding: 'listpack', ttlSecs: 30 },
      'hash · 2 fields · 2.0 KB in memory · listpack · TTL 30s',
    ],
    [
      { type: 'stream', length: 1, memoryBytes: 15 * 1024 * 1024, ttlSecs: -2 },
      'stream · 1 entry · 15 MB in memory · missing',
    ],
    [{ type: 'vectorset', length: 3 }, 'vectorset · 3 items · no TTL'],
  ])('%j', (info, line) => {
    expect(keyInfoLine(info, -1)).toBe(line);
  });
  it('falls back to the entry expiry without information', () => {
    expect(keyInfoLine(null, 12)).toBe('TTL 12s');
    expect(keyInfoLine(null, -1)).toBe('no TTL');
  });
});

describe('string views and edits', () => {
  it('shows the same bytes in each view', () => {
    expect(stringInView('AB', 'utf8', 'hex')).toBe('41 42');
    expect(stringInView('AB', 'utf8', 'base64')).toBe('QUI=');
    expect(stringInView('//4=', 'base64', 'hex')).toBe('ff fe');
    expect(stringInView('QUI=', 'base64', 'text')).toBe('AB');
  });

  it.each([
    ['text', 'héllo', { ok: true, value: { value: 'héllo', encoding: 'utf8' } }],
    ['hex', '  0x41 42 ', { ok: true, value: { value: 'QUI=', encoding: 'base64' } }],
    ['hex', 'abc', { ok: false, error: 'Hex needs two digits per byte.' }],
    ['hex', '4g', { ok: false, error: 'Hex may only contain 0-9 and a-f.' }],
    ['base64', 'QU\nI=', { ok: true, value: { value: 'QUI=', encoding: 'base64' } }],
    ['base64', 'QUI==A', { ok: false, error: "That isn't valid base64." }],
    ['base64', 'QUIxQ', { ok: false, error: "That isn't valid base64." }],
  ] as const)('%s %j', (view, text, expected) => {
    expect(encodeStringEdit(text, view)).toEqual(expected);
  });
});

describe('typed numbers', () => {
  it.each([
    ['3', { ok: true, value: 3 }],
    [' -2.5 ', { ok: true, value: -2.5 }],
    ['x', { ok: false, error: 'A score must be a number.' }],
    ['inf', { ok: false, error: 'A score must be a number.' }],
    ['', { ok: false, error: 'A score must be a number.' }],
  ])('score %j', (text, expected) => {
    expect(parseScore(text)).toEqual(expected);
  });

  it('tells the infinities apart by their place in the order', () => {
    expect(
      scoreTexts([
        ['a', null],
        ['b', 1],
        ['c', 2.5],
        ['d', null],
      ]),
    ).toEqual(['-inf', '1', '2.5', '+inf']);
    expect(scoreTexts([['a', null]])).toEqual(['±inf']);
  });

  it.each([
    ['10', { ok: true, value: 10 }],
    ['0', { ok: false }],
    ['-5', { ok: false }],
    ['1.5', { ok: false }],
    ['', { ok: false }],
  ])('ttl %j', (text, expected) => {
    expect(parseTtl(text)).toMatchObject(expected);
  });

  it('refuses a TTL of 0 with the sentence that names Persist and Delete', () => {
    const refusal = parseTtl('0');
    expect(refusal.ok ? '' : refusal.error).toContain('Use “Persist” to remove the expiry');
    expect(parseNewTtl('')).toEqual({ ok: true, value: null });
    expect(parseNewTtl('-1')).toEqual({ ok: false, error: 'The TTL is a positive number of seconds (or empty).' });
  });
});

describe('parseNewValue', () => {
  it.each([
    [
      'hash',
      '{"a": 1, "b": true}',
      {
        ok: true,
        value: {
          type: 'hash',
          fields: [
            ['a', '1'],
            ['b', 'true'],
          ],
        },
      },
    ],
    [
      'zset',
      '{"m": 1, "n": "2"}',
      {
        ok: true,
        value: {
          type: 'zSet',
          members: [
            ['m', 1],
            ['n', 2],
          ],
        },
      },
    ],
    ['zset', '{"m": "x"}', { ok: false, error: 'The score of "m" must be a number.' }],
    ['list', '["a", 2]', { ok: true, value: { type: 'list', items: ['a', '2'] } }],
    ['set', '{"a": 1}', { ok: false, error: 'Expected a JSON array: [ … ]' }],
    ['set', '["a", null]', { ok: false, error: 'Every member must be text or a number, not null.' }],
    ['hash', '[1]', { ok: false, error: 'Expected a JSON object: { … }' }],
    ['hash', '{"f": {"x": 1}}', { ok: false, error: 'Field "f" must be text or a number, not an object.' }],
    [
      'list',
      '  ',
      { ok: false, error: 'A new collection needs at least one field, item or member (Redis has no empty ones).' },
    ],
    [
      'stream',
      '[{"event": "login"}]',
      { ok: true, value: { type: 'stream', entries: [{ id: '*', fields: [['event', 'login']] }] } },
    ],
    ['stream', '[1]', { ok: false, error: 'Entry 1 must be an object {"field": "value"}.' }],
    ['stream', '[{}]', { ok: false, error: 'Entry 1 needs at least one field.' }],
    ['stream', '{}', { ok: false, error: 'Expected a JSON array of entries: [{"field": "value"}]' }],
  ] as const)('%s %s', (type, text, expected) => {
    expect(parseNewValue(type, text, 'text')).toEqual(expected);
  });

  it('reads a string by its view', () => {
    expect(parseNewValue('string', '41', 'hex')).toEqual({
      ok: true,
      value: { type: 'string', value: 'QQ==', encoding: 'base64' },
    });
  });
});

describe('console helpers', () => {
  it.each([
    [null, '(nil)'],
    ['OK', '"OK"'],
    [3, '3'],
    [['a', null], '[\n  "a",\n  null\n]'],
  ] as const)('reply %j', (reply, text) => {
    expect(replyText(reply as never)).toBe(text);
  });

  it('walks the history up and down', () => {
    const history = ['get a', 'set b 1'];
    let step = historyStep(history, history.length, -1);
    expect(step).toEqual({ at: 1, line: 'set b 1' });
    step = historyStep(history, step.at, -1);
    expect(step).toEqual({ at: 0, line: 'get a' });
    expect(historyStep(history, step.at, -1)).toEqual({ at: 0, line: 'get a' });
    expect(historyStep(history, 1, 1)).toEqual({ at: 2, line: '' });
  });
});
