import { describe, expect, it } from 'vitest';
import { fixOrder, fixScript, indexHealth, type IndexUsage } from './indexHealth';
import type { StructIndex, TableStructure } from './structure';

const plain = (name: string, columns: string[], extra: Partial<StructIndex> = {}): StructIndex => ({
  name,
  columns,
  unique: false,
  ...extra,
});
const usage = (name: string, scans: number | null): IndexUsage => ({ name, scans, unique: false, primary: false });

function table(indexes: StructIndex[], extra: Partial<TableStructure> = {}): TableStructure {
  return {
    columns: ['id', 'a', 'b', 'c'].map((name) => ({
      name,
      dataType: 'int',
      nullable: name !== 'id',
      isPk: name === 'id',
      isComputed: false,
    })),
    indexes,
    ...extra,
  };
}

describe('index health', () => {
  it.each([
    {
      what: 'a plain index beside a unique one on the same columns is the duplicate',
      indexes: [plain('a_plain', ['a']), plain('a_unique', ['a'], { unique: true })],
      scans: [],
      expected: [['duplicate', 'a_plain', 'a_plain indexes the same columns as a_unique (a).']],
    },
    {
      what: 'of two plain twins the one never read goes, and no second finding for it',
      indexes: [plain('ab_used', ['a', 'b']), plain('ab_idle', ['"A"', 'b'])],
      scans: [usage('AB_USED', 10), usage('ab_idle', 0)],
      expected: [['duplicate', 'ab_idle', 'ab_idle indexes the same columns as ab_used (a, b).']],
    },
    {
      what: 'two unique twins: dropping one keeps the rule',
      indexes: [plain('u1', ['b'], { unique: true }), plain('u2', ['b'], { unique: true })],
      scans: [],
      expected: [
        ['duplicate', 'u2', 'u2 indexes the same columns as u1 (b); both are unique, so dropping one keeps the rule.'],
      ],
    },
    {
      what: 'the key is never reported, even as a twin',
      indexes: [plain('t_pkey', ['id'], { unique: true }), plain('id_plain', ['id'])],
      scans: [],
      expected: [['duplicate', 'id_plain', 'id_plain indexes the same columns as t_pkey (id).']],
    },
    {
      what: 'a key without an index of its own still makes a plain index on it a duplicate',
      indexes: [plain('id_plain', ['id'])],
      scans: [],
      expected: [['duplicate', 'id_plain', 'id_plain indexes the same columns as (primary key) (id).']],
    },
    {
      what: 'other shapes are not twins, and partial indexes are never covered',
      indexes: [
        plain('a_gin', ['a'], { method: 'gin' }),
        plain('a', ['a']),
        plain('a_part', ['a'], { predicate: 'a > 0' }),
        plain('ab', ['a', 'b']),
      ],
      scans: [],
      expected: [['covered', 'a', 'a (a) is covered by ab (a, b), which starts with the same columns.']],
    },
    {
      what: 'an unused index costs writes; a unique one is kept',
      indexes: [plain('c_idle', ['c']), plain('b_unique', ['b'], { unique: true })],
      scans: [usage('c_idle', 0), usage('b_unique', 0)],
      expected: [['unused', 'c_idle', expect.stringMatching(/^c_idle hasn't been used to read since/)]],
    },
    {
      what: 'unknown scans are not zero',
      indexes: [plain('c_idle', ['c'])],
      scans: [],
      expected: [],
    },
  ])('$what', ({ indexes, scans, expected }) => {
    const findings = indexHealth(table(indexes), { name: 't', indexes: scans });
    expect(
      findings.map((finding) => [finding.kind, finding.fix.kind === 'drop' ? finding.fix.index : '', finding.message]),
    ).toEqual(expected);
  });

  it.each([
    { columns: ['b', 'a'], indexes: [plain('abc', ['a', 'b', 'c'])], found: false },
    { columns: ['a', 'c'], indexes: [plain('abc', ['a', 'b', 'c'])], found: true },
    { columns: ['a', 'b', 'c'], indexes: [plain('ab', ['a', 'b'])], found: true },
  ])('a foreign key on $columns is served by another index: $found', ({ columns, indexes, found }) => {
    const foreignKeys = [{ name: 'fk', columns, refSchema: 'shop', refTable: 'orders', refColumns: ['x', 'y'] }];
    const findings = indexHealth(table(indexes, { foreignKeys }), null).filter((finding) => finding.kind === 'fk');
    expect(findings).toEqual(
      found
        ? [
            {
              kind: 'fk',
              message: `The foreign key fk (${columns.join(', ')}) → shop.orders has no index: deleting or updating a shop.orders row scans this table, and joins on it can't seek.`,
              fix: { kind: 'create', columns },
            },
          ]
        : [],
    );
  });
});

describe('the fix script', () => {
  const findings = indexHealth(
    table([plain('c_idle', ['c'])], {
      foreignKeys: [{ name: 'fk', columns: ['b'], refTable: 'orders', refColumns: ['id'] }],
    }),
    { name: 't', indexes: [usage('c_idle', 0)] },
  );

  it('writes foreign-key fixes first, each with its comment, and the engine note', () => {
    const ordered = fixOrder(findings);
    expect(ordered.map((finding) => finding.kind)).toEqual(['fk', 'unused']);
    expect(
      fixScript('postgres', ordered, ['CREATE INDEX CONCURRENTLY x ON t (b);', 'DROP INDEX CONCURRENTLY c_idle;']),
    ).toBe(
      [
        '-- Index health fixes: review before running.',
        "-- CONCURRENTLY doesn't lock writes, and can't run inside a transaction block: run each statement on its own.",
        '-- Index the columns of a foreign key that has no index\nCREATE INDEX CONCURRENTLY x ON t (b);',
        "-- Drop an index that hasn't been used to read since the statistics were reset\nDROP INDEX CONCURRENTLY c_idle;",
      ].join('\n\n') + '\n',
    );
  });

  it('has no note for an engine without one', () => {
    expect(fixScript('sqlite', fixOrder(findings).slice(1), ['DROP INDEX c_idle;'])).toBe(
      "-- Index health fixes: review before running.\n\n-- Drop an index that hasn't been used to read since the statistics were reset\nDROP INDEX c_idle;\n",
    );
  });
});
