// Prints, as one JSON object, each sheet of a workbook as exceljs's streaming
// reader reads it: its name, its row count, and its first and last rows' values
// (a workbook too large to hold whole).
//   node count_xlsx_rows.mjs FILE
import ExcelJS from 'exceljs';

const [file] = process.argv.slice(2);
const reader = new ExcelJS.stream.xlsx.WorkbookReader(file, { sharedStrings: 'cache', worksheets: 'emit' });
const sheets = [];
for await (const sheet of reader) {
  let rows = 0;
  let first = null;
  let last = null;
  for await (const row of sheet) {
    const values = row.values.slice(1);
    rows += 1;
    if (first === null) first = values;
    last = values;
  }
  sheets.push({ name: sheet.name, rows, first, last });
}
process.stdout.write(JSON.stringify({ sheets }));
