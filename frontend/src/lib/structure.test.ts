import { describe, expect, it } from 'vitest';
import {
  abbreviateCount,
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
  formatBytes,
  indexLine,
  infoLine,
  matchingColumns,
  newTableColumn,
  partitionSizeText,
  primaryText,
  tableCommentOp,
  triggerText,
  type StructColumn,
  type TableStructure,
} from './structure';

const column = (name: string, dataType: string, extra: Partial<StructColumn> = {}): StructColumn => ({
  name,
  dataType,
  nullable: true,
  isPk: false,
  isComputed: false,
  ...extra,
});

// order_lines: a composite key, a default, a unique and an expression index, a check, a foreign key.
const orderLines: TableStructure = {
  columns: [
    column('order_id', 'integer', { isPk: true, nullable: false }),
    column('line_no', 'integer', { isPk: true, nullable: false }),
    column('qty', 'integer', { nullable: false, default: '1' }),
    column('Note "x"', 'text'),
  ],
  indexes: [
    { name: 'order_lines_qty_uq', columns: ['qty'], unique: true },
    { name: 'lower_note', columns: ['lower("Note ""x""")'], unique: false, definition: 'CREATE INDEX lower_note …' },
  ],
  constraints: [
    { name: 'order_lines_pkey', kind: 'primary', columns: ['order_id', 'line_no'] },
    { name: 'qty_positive', kind: 'check', expression: 'qty > 0' },
    { name: '', kind: 'unique', columns: ['qty'], systemNamed: true },
  ],
  foreignKeys: [
    {
      name: 'order_fk',
      columns: ['order_id'],
      refSchema: 'shop',
      refTable: 'orders',
      refColumns: ['id'],
      onDelete: 'CASCADE',
      onUpdate: null,
    },
  ],
  triggers: [{ name: 'touch', timing: 'BEFORE', event: 'INSERT OR UPDATE' }],
};

// A view: no key, no index, nothing but columns.
const view: TableStructure = { columns: [column('id', 'integer'), column('label', 'text')], indexes: [] };

describe('the table DDL sketch', () => {
  it.each([
    {
      what: 'composite key, schema public, a default and a quote in a name',
      engine: 'postgres',
      table: { schema: 'public', name: 'order_lines' },
      structure: orderLines,
      expected: [
        'CREATE TABLE "order_lines" (',
        '  "order_id" integer NOT NULL,',
        '  "line_no" integer NOT NULL,',
        '  "qty" integer NOT NULL DEFAULT 1,',
        '  "Note ""x""" text,',
        '  PRIMARY KEY ("order_id", "line_no")',
        ');',
        'CREATE UNIQUE INDEX "order_lines_qty_uq" ON "order_lines" ("qty");',
        'CREATE INDEX "lower_note" ON "order_lines" (lower("Note ""x"""));',
      ].join('\n'),
    },
    {
      what: 'no key and no index, another schema',
      engine: 'postgres',
      table: { schema: 'report', name: 'v' },
      structure: view,
      expected: 'CREATE TABLE "report"."v" (\n  "id" integer,\n  "label" text\n);',
    },
    {
      what: 'MySQL backticks doubled inside',
      engine: 'mysql',
      table: { schema: '', name: 'a`b' },
      structure: { columns: [column('id', 'int', { isPk: true, nullable: false })], indexes: [] },
      expected: 'CREATE TABLE `a``b` (\n  `id` int NOT NULL,\n  PRIMARY KEY (`id`)\n);',
    },
    {
      what: 'SQL Server brackets, schema kept',
      engine: 'mssql',
      table: { schema: 'dbo', name: 'x]y' },
      structure: { columns: [column('id', 'int')], indexes: [] },
      expected: 'CREATE TABLE [dbo].[x]]y] (\n  [id] int\n);',
    },
    {
      what: 'SQLite without a schema',
      engine: 'sqlite',
      table: { schema: null, name: 'items' },
      structure: { columns: [column('id', 'INTEGER', { isPk: true })], indexes: [] },
      expected: 'CREATE TABLE "items" (\n  "id" INTEGER,\n  PRIMARY KEY ("id")\n);',
    },
  ])('$what', ({ engine, table, structure, expected }) => {
    expect(ddlSketch(engine, table, structure)).toBe(expected);
  });
});

describe('the cards of a structure', () => {
  it('lists constraints, then foreign keys, with the kind a drop sends', () => {
    expect(constraintLines(orderLines)).toEqual([
      { name: 'order_lines_pkey', text: 'PRIMARY KEY (order_id, line_no)', systemNamed: false, dropKind: 'primary' },
      { name: 'qty_positive', text: 'CHECK (qty > 0)', systemNamed: false, dropKind: 'check' },
      { name: '', text: 'UNIQUE (qty)', systemNamed: true, dropKind: 'unique' },
      {
        name: 'order_fk',
        text: 'FOREIGN KEY (order_id) → shop.orders(id) ON DELETE CASCADE',
        systemNamed: false,
        dropKind: 'foreign',
      },
    ]);
    expect(constraintLines(view)).toEqual([]);
  });

  it.each([
    { structure: orderLines, expected: 'order_id, line_no' },
    { structure: view, expected: '—' },
  ])('shows the key columns or a dash: $expected', ({ structure, expected }) => {
    expect(primaryText(structure)).toBe(expected);
  });

  it('shows index columns, included columns and the definition as title', () => {
    expect(indexLine(orderLines.indexes[1]!)).toEqual({
      name: 'lower_note',
      columns: '(lower("Note ""x"""))',
      include: '',
      unique: false,
      title: 'CREATE INDEX lower_note …',
    });
    expect(indexLine({ name: 'cover', columns: ['a', 'b'], unique: true, include: ['c'] }).include).toBe(
      ' include (c)',
    );
  });

  it.each([
    { trigger: { name: 't', timing: 'AFTER', event: 'DELETE' }, expected: 'AFTER DELETE' },
    { trigger: { name: 't', timing: '', event: '' }, expected: '' },
  ])('writes a trigger as timing and event: "$expected"', ({ trigger, expected }) => {
    expect(triggerText(trigger)).toBe(expected);
  });

  it('searches column names without case', () => {
    expect(matchingColumns(orderLines.columns, ' NOTE ').map((c) => c.name)).toEqual(['Note "x"']);
    expect(matchingColumns(orderLines.columns, '')).toHaveLength(4);
  });

  it.each([
    {
      kind: 'materializedView',
      rows: 1234,
      size: 2048,
      expected: 'materialized view · Estimated rows: 1,234 · 2.0 KB',
    },
    { kind: 'view', rows: null, size: null, expected: 'view · Estimated rows: —' },
    { kind: undefined, rows: 0, size: 15 * 1024 * 1024, expected: 'table · Estimated rows: 0 · 15 MB' },
  ])('info line of a $kind', ({ kind, rows, size, expected }) => {
    expect(infoLine(kind, rows, size)).toBe(expected);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [5 * 1024 ** 4, '5.0 TB'],
    [3 * 1024 ** 5, '3072 TB'],
  ])('bytes %d read %s', (bytes, expected) => {
    expect(formatBytes(bytes)).toBe(expected);
  });

  it.each([
    [9999, '9999'],
    [10_000, '10K'],
    [999_499, '999K'],
    [1_000_000, '1M'],
    [1_250_000, '1.3M'],
    [2_000_000_000, '2B'],
  ])('count %d abbreviates to %s', (count, expected) => {
    expect(abbreviateCount(count)).toBe(expected);
  });

  it.each([
    { partition: { name: 'p1', rowEstimate: 1, sizeBytes: 8192 }, expected: '≈ 1 row · 8.0 KB' },
    { partition: { name: 'p2', rowEstimate: 25_000, sizeBytes: null }, expected: '≈ 25K rows' },
  ])('partition size $expected', ({ partition, expected }) => {
    expect(partitionSizeText(partition)).toBe(expected);
  });
});

describe('what each engine offers', () => {
  it.each([
    { engine: 'sqlite', kind: 'table', alter: false, comments: false, constraints: false, partitions: false },
    { engine: 'postgres', kind: 'table', alter: true, comments: true, constraints: true, partitions: true },
    { engine: 'postgres', kind: 'view', alter: true, comments: true, constraints: true, partitions: false },
    { engine: 'mysql', kind: 'view', alter: true, comments: false, constraints: true, partitions: false },
    { engine: 'mysql', kind: 'table', alter: true, comments: true, constraints: true, partitions: true },
  ])('$engine $kind', ({ engine, kind, alter, comments, constraints, partitions }) => {
    const rules = engineRules(engine, kind);
    expect([rules.alterColumn, rules.comments, rules.constraints, rules.partitions]).toEqual([
      alter,
      comments,
      constraints,
      partitions,
    ]);
  });
});

describe('the operations the forms build', () => {
  const table = { schema: 'public', name: 'items', kind: 'table' };

  it('leaves unnamed columns out of a new table', () => {
    const columns = [
      newTableColumn(true),
      { ...newTableColumn(false), name: '  ' },
      { ...newTableColumn(false), name: 'label' },
    ];
    expect(createTableOp(' things ', columns)).toEqual({
      op: 'createTable',
      name: 'things',
      columns: [
        { name: 'id', dataType: 'INTEGER', nullable: false, isPk: true },
        { name: 'label', dataType: 'VARCHAR(255)', nullable: true, isPk: false },
      ],
    });
  });

  it('sends a blank default and a blank comment as null', () => {
    const op = addColumnOp(table, { name: ' qty ', dataType: 'int', default: '   ', nullable: false });
    expect(op.column).toEqual({ name: 'qty', dataType: 'int', nullable: false, isPk: false, default: null });
    expect(tableCommentOp(table, '  ').comment).toBeNull();
    expect(tableCommentOp(table, ' kept as typed ').comment).toBe(' kept as typed ');
    expect(columnCommentOp(table, 'qty', '').comment).toBeNull();
  });

  it('keeps the current column facts when altering its type', () => {
    const current = column('qty', 'integer', { default: '1', comment: 'how many' });
    expect(alterColumnOp(table, current, ' bigint ', false)).toEqual({
      op: 'alterColumn',
      table,
      column: 'qty',
      dataType: 'bigint',
      nullable: false,
      default: '1',
      extra: null,
      comment: 'how many',
      currentType: 'integer',
    });
  });

  it.each([
    { engine: 'postgres', include: ['c'], method: 'gin', where: 'b > 0', concurrently: true, online: false },
    { engine: 'mysql', include: [], method: null, where: null, concurrently: false, online: true },
    { engine: 'sqlite', include: [], method: null, where: 'b > 0', concurrently: false, online: false },
  ])('keeps only what $engine can build in an index', ({ engine, ...expected }) => {
    const draft = {
      ...emptyIndexDraft(),
      name: 'ix',
      columns: 'a, ,b',
      include: 'c',
      method: ' gin ',
      where: ' b > 0 ',
      concurrently: true,
      online: true,
    };
    const op = addIndexOp(table, draft, engineRules(engine, 'table'));
    expect(op.columns).toEqual(['a', 'b']);
    expect({
      include: op.include,
      method: op.method,
      where: op.where,
      concurrently: op.concurrently,
      online: op.online,
    }).toEqual(expected);
  });

  it.each([
    { draft: { kind: 'check', expression: ' ' }, ready: false },
    { draft: { kind: 'check', expression: 'qty > 0' }, ready: true },
    { draft: { kind: 'unique', columns: ' , ' }, ready: false },
    { draft: { kind: 'foreign', columns: 'a', refTable: 'orders', refColumns: '' }, ready: false },
    { draft: { kind: 'foreign', columns: 'a', refTable: 'orders', refColumns: 'id' }, ready: true },
  ] as const)('a $draft.kind constraint is ready: $ready', ({ draft, ready }) => {
    expect(constraintDraftReady({ ...emptyConstraintDraft(), ...draft })).toBe(ready);
  });

  it('sends no action as null and a check without columns', () => {
    const foreign = addConstraintOp(table, {
      ...emptyConstraintDraft(),
      kind: 'foreign',
      columns: 'order_id',
      refTable: 'orders',
      refColumns: 'id',
      onDelete: 'CASCADE',
    });
    expect(foreign.constraint).toEqual({
      name: '',
      kind: 'foreign',
      columns: ['order_id'],
      expression: null,
      refTable: 'orders',
      refColumns: ['id'],
      onDelete: 'CASCADE',
      onUpdate: null,
    });
    const check = addConstraintOp(table, { ...emptyConstraintDraft(), columns: 'ignored', expression: ' qty > 0 ' });
    expect(check.constraint).toMatchObject({ kind: 'check', columns: [], expression: 'qty > 0' });
  });
});
