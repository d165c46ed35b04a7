import { describe, expect, it } from 'vitest';
import { ChangesetModel, isBinaryType, isJsonType } from './changeset';

// id is the key; doc is jsonb, data is bytea.
const columns = ['id', 'name', 'doc', 'data'];
const rowOne = [1, 'ann', { a: 1 }, '\\x00ff'];
const rowTwo = [2, null, null, null];

function model(): ChangesetModel {
  const staged = new ChangesetModel();
  staged.setContext(['id']);
  return staged;
}

describe('ChangesetModel editing', () => {
  type Step = [row: unknown[], column: string, value: unknown];
  it.each<[string, Step[], number, unknown]>([
    [
      'one edit',
      [[rowOne, 'name', 'bob']],
      1,
      [{ pk: { id: 1 }, changes: [{ column: 'name', old: 'ann', new: 'bob' }] }],
    ],
    [
      'two edits of one cell keep the loaded old value',
      [
        [rowOne, 'name', 'bob'],
        [rowOne, 'name', 'cy'],
      ],
      1,
      [{ pk: { id: 1 }, changes: [{ column: 'name', old: 'ann', new: 'cy' }] }],
    ],
    [
      'an edit back to the old value removes the row',
      [
        [rowOne, 'name', 'bob'],
        [rowOne, 'name', 'ann'],
      ],
      0,
      [],
    ],
    [
      'an edit back keeps the row while another cell changed',
      [
        [rowOne, 'name', 'bob'],
        [rowOne, 'data', '\\x01'],
        [rowOne, 'name', 'ann'],
      ],
      1,
      [{ pk: { id: 1 }, changes: [{ column: 'data', old: '\\x00ff', new: '\\x01' }] }],
    ],
    [
      'several cells of one row count once',
      [
        [rowOne, 'name', 'bob'],
        [rowOne, 'doc', '{"a":2}'],
      ],
      1,
      [
        {
          pk: { id: 1 },
          changes: [
            { column: 'name', old: 'ann', new: 'bob' },
            { column: 'doc', old: { a: 1 }, new: '{"a":2}' },
          ],
        },
      ],
    ],
    [
      'NULL is a value, the text "NULL" another',
      [
        [rowTwo, 'name', 'NULL'],
        [rowOne, 'name', null],
      ],
      2,
      [
        { pk: { id: 2 }, changes: [{ column: 'name', old: null, new: 'NULL' }] },
        { pk: { id: 1 }, changes: [{ column: 'name', old: 'ann', new: null }] },
      ],
    ],
    ['null onto null stages nothing', [[rowTwo, 'data', null]], 0, []],
    ['an equal JSON object stages nothing', [[rowOne, 'doc', { a: 1 }]], 0, []],
    ['an unknown column is refused', [[rowOne, 'nope', 1]], 0, []],
  ])('%s', (_, steps, count, updates) => {
    const staged = model();
    for (const [row, column, value] of steps) staged.editCell(row, columns, column, value);
    expect(staged.count).toBe(count);
    expect(staged.toChangeset().updates).toEqual(updates);
  });

  it('shows staged values as dirty', () => {
    const staged = model();
    staged.editCell(rowOne, columns, 'name', null);
    expect(staged.cellValue(rowOne, columns, 'name')).toEqual({ value: null, dirty: true });
    expect(staged.cellValue(rowOne, columns, 'doc')).toEqual({ value: { a: 1 }, dirty: false });
    expect(staged.cellValue(rowTwo, columns, 'name')).toEqual({ value: null, dirty: false });
  });

  it('finds a staged row again by its key after the rows were reloaded in another order', () => {
    const staged = model();
    staged.editCell(rowOne, columns, 'name', 'bob');
    const reloaded = ['ann', '\\x00ff', 1, { a: 1 }];
    const reloadedColumns = ['name', 'data', 'id', 'doc'];
    expect(staged.cellValue(reloaded, reloadedColumns, 'name')).toEqual({ value: 'bob', dirty: true });
  });
});

describe('ChangesetModel without a usable key', () => {
  it.each<[string, string[], string[]]>([
    ['no primary key', [], columns],
    ['a key column missing from the result', ['id', 'tenant'], columns],
  ])('%s refuses every change', (_, keys, shown) => {
    const staged = new ChangesetModel();
    staged.setContext(keys);
    expect(staged.editCell(rowOne, shown, 'name', 'bob')).toBe(false);
    expect(staged.markDelete(rowOne, shown)).toBe(false);
    expect(staged.isDeleted(rowOne, shown)).toBe(false);
    expect(staged.count).toBe(0);
  });

  it('is not editable without key columns, and setting the context drops staged changes', () => {
    const staged = model();
    staged.editCell(rowOne, columns, 'name', 'bob');
    staged.addDraft(columns);
    staged.markDelete(rowTwo, columns);
    expect(staged.count).toBe(3);
    staged.setContext([]);
    expect(staged.editable).toBe(false);
    expect(staged.count).toBe(0);
  });
});

describe('ChangesetModel rows', () => {
  it('toggles deletions and counts each row once', () => {
    const staged = model();
    staged.editCell(rowOne, columns, 'name', 'bob');
    staged.markDelete(rowOne, columns);
    staged.markDelete(rowTwo, columns);
    staged.markDelete(rowTwo, columns);
    expect(staged.isDeleted(rowOne, columns)).toBe(true);
    expect(staged.isDeleted(rowTwo, columns)).toBe(false);
    expect(staged.count).toBe(2);
    expect(staged.toChangeset().deletes).toEqual([{ pk: { id: 1 } }]);
  });

  it('adds empty and duplicated drafts; a duplicate leaves out the key and NULL cells', () => {
    const staged = model();
    staged.addDraft(columns);
    staged.addDraft(columns, [3, 'cy', null, '\\x01']);
    staged.drafts[0]!['name'] = '';
    staged.addDraft(columns);
    staged.removeDraft(2);
    expect(staged.count).toBe(2);
    expect(staged.toChangeset().inserts).toEqual([{ name: '' }, { name: 'cy', data: '\\x01' }]);
  });
});

describe('toChangeset', () => {
  it.each<[string, string[], string[], object]>([
    ['no JSON change, no binary column', ['doc'], [], { jsonColumns: [] }],
    ['a changed JSON column is listed', ['doc', 'other'], ['data'], { jsonColumns: ['doc'], binaryColumns: ['data'] }],
  ])('%s', (_, jsonColumns, binaryColumns, expected) => {
    const staged = model();
    staged.editCell(rowOne, columns, 'name', 'bob');
    if (jsonColumns.includes('other')) staged.editCell(rowOne, columns, 'doc', '{"a":3}');
    const changeset = staged.toChangeset(jsonColumns, binaryColumns);
    expect(changeset).toMatchObject(expected);
    if (binaryColumns.length === 0) expect('binaryColumns' in changeset).toBe(false);
  });

  it('sends updates in staging order and copies, not live state', () => {
    const staged = model();
    staged.editCell(rowTwo, columns, 'name', 'x');
    staged.editCell(rowOne, columns, 'name', 'y');
    const changeset = staged.toChangeset();
    staged.clear();
    expect(changeset.updates.map((update) => update.pk['id'])).toEqual([2, 1]);
  });
});

describe('column types', () => {
  it.each([
    ['jsonb', true, false],
    ['JSON', true, false],
    ['json[]', false, false],
    ['bytea', false, true],
    ['VARBINARY(16)', false, true],
    ['longblob', false, true],
    ['image', false, true],
    ['binary varying', false, false],
  ])('%s: JSON %s, binary %s', (type, json, binary) => {
    expect(isJsonType(type)).toBe(json);
    expect(isBinaryType(type)).toBe(binary);
  });
});
