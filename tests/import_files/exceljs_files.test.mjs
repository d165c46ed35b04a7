// exceljs writes workbooks; Pelmar's XLSX reader (through the
// read_rows_test_tool) must give the rows that exceljs reads back from them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import ExcelJS from 'exceljs';

const tool = process.env.PELMAR_READ_ROWS_TOOL;

// Cells as text (null stays null), as `expected` writes exceljs's values.
function pelmarRows(path, options) {
  const args = [path];
  if (options) args.push(JSON.stringify(options));
  const read = JSON.parse(execFileSync(tool, args, { encoding: 'utf8', maxBuffer: 64 << 20 }));
  if (read.rows) read.rows = read.rows.map((row) => row.map((cell) => (cell === null ? null : String(cell))));
  return read;
}

const pad = (number, width = 2) => String(number).padStart(width, '0');

// A cell as exceljs reads it, in the text the reader gives for it.
function expected(value) {
  if (value === null || value === undefined) return null;
  if (value instanceof Date) {
    const day = `${value.getUTCFullYear()}-${pad(value.getUTCMonth() + 1)}-${pad(value.getUTCDate())}`;
    const ms = value.getUTCMilliseconds();
    const time = `${pad(value.getUTCHours())}:${pad(value.getUTCMinutes())}:${pad(value.getUTCSeconds())}`;
    if (time === '00:00:00' && ms === 0) return day;
    return ms === 0 ? `${day} ${time}` : `${day} ${time}.${pad(ms, 3)}`;
  }
  if (typeof value === 'object') {
    if ('error' in value) return null;
    if ('richText' in value) return value.richText.map((run) => run.text).join('');
    if ('result' in value) return expected(value.result);
    if ('text' in value) return String(value.text);
  }
  return String(value);
}

async function exceljsRows(path, sheetName, header = true) {
  const book = new ExcelJS.Workbook();
  await book.xlsx.readFile(path);
  const sheet = book.getWorksheet(sheetName);
  const left = sheet.dimensions.left;
  const rows = [];
  sheet.eachRow((row) => {
    const cells = [];
    for (let column = left; column <= sheet.dimensions.right; column++) cells.push(expected(row.getCell(column).value));
    while (cells.length > 0 && cells.at(-1) === null) cells.pop();
    rows.push(cells);
  });
  const first = rows.shift() ?? [];
  const width = first.length;
  const columns = header ? first.map((cell) => cell ?? '') : first.map((_, index) => `column${index + 1}`);
  const data = (header ? rows : [first, ...rows])
    .filter((row) => row.some((cell) => cell !== null))
    .map((row) => Array.from({ length: width }, (_, index) => row[index] ?? null));
  return { columns, rows: data };
}

async function writeBook(path) {
  const book = new ExcelJS.Workbook();
  const people = book.addWorksheet('People');
  people.addRow(['id', 'name', 'born', 'active', 'score', 'note']);
  people.addRow([1, 'Ann ✓ 日本', new Date(Date.UTC(1990, 4, 17)), true, 2.5, 'plain']);
  people.addRow([2, 'Bob', new Date(Date.UTC(2024, 2, 5, 12, 30, 15, 250)), false, { formula: 'A3*21', result: 42 }]);
  people.addRow([3, { richText: [{ text: 'Bold', font: { bold: true } }, { text: ' and plain' }] }, null, null, 1e16]);
  people.addRow([]);
  people.addRow([null, { error: '#DIV/0!' }]);
  people.addRow([5, 'sparse', null, null, null, 'far', 'dropped']);
  people.addRow([6, 'midnight', new Date(Date.UTC(2000, 0, 1, 23, 59, 59)), true, -0.125, 42.0]);
  people.getColumn(3).numFmt = 'yyyy-mm-dd hh:mm:ss';

  const offset = book.addWorksheet('Offset');
  offset.getCell('C2').value = 'h1';
  offset.getCell('D2').value = 'h2';
  offset.getCell('C3').value = 10;
  offset.getCell('E4').value = 'beyond';
  offset.getCell('D4').value = 'x';

  book.addWorksheet('Empty');
  await book.xlsx.writeFile(path, { useSharedStrings: true });
}

test('workbooks written by exceljs: several sheets, dates, booleans, errors, formulas, sparse rows', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'pelmar-xlsx-'));
  try {
    const path = join(folder, 'book.xlsx');
    await writeBook(path);
    const errorCells = 'sheet "People": error cells were read as NULL: B6 (#DIV/0!)';
    for (const [sheet, said] of [
      ['People', [errorCells]],
      ['Offset', undefined],
    ]) {
      const { warnings, ...mine } = pelmarRows(path, { sheet });
      assert.equal(mine.error, undefined, mine.error);
      assert.deepEqual(mine, await exceljsRows(path, sheet), sheet);
      assert.deepEqual(warnings, said, sheet);
    }
    assert.deepEqual(pelmarRows(path, { sheet: 'Empty' }), { columns: [], rows: [] });
    // With no sheet chosen the first is read, and the others are said.
    const { warnings, ...first } = pelmarRows(path);
    const { warnings: _, ...people } = pelmarRows(path, { sheet: 'People' });
    assert.deepEqual(first, people);
    assert.deepEqual(warnings, [
      'the workbook has 3 sheets; only the first, “People”, was read: import the others one by one',
      errorCells,
    ]);
    assert.equal(
      pelmarRows(path, { sheet: 'Nope' }).error,
      'the workbook has no sheet "Nope" (it has People, Offset, Empty)',
    );
    const headless = pelmarRows(path, { sheet: 'Offset', header: false });
    assert.deepEqual(headless, await exceljsRows(path, 'Offset', false));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
