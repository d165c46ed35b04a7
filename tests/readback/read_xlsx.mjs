// Prints a workbook as exceljs reads it, as one JSON object on standard
// output: per sheet its name, whether the first row is frozen, whether every
// header cell is bold, and the rows with each cell as [kind, value] (kind
// number, boolean, date or string; a date as ISO text with its number
// format; an absent cell as null).
//   node read_xlsx.mjs FILE
import ExcelJS from 'exceljs';

const [file] = process.argv.slice(2);
const workbook = new ExcelJS.Workbook();
await workbook.xlsx.readFile(file);

const cellOf = (cell) => {
  const value = cell.value;
  if (value === null || value === undefined) return null;
  if (value instanceof Date) return ['date', value.toISOString(), cell.numFmt ?? null];
  return [typeof value, value];
};

const sheets = workbook.worksheets.map((sheet) => {
  const view = sheet.views?.[0] ?? {};
  const header = sheet.getRow(1);
  const rows = [];
  sheet.eachRow({ includeEmpty: true }, (row, number) => {
    const cells = [];
    for (let column = 1; column <= sheet.columnCount; column += 1) cells.push(cellOf(row.getCell(column)));
    rows[number - 1] = cells;
  });
  let headerBold = header.cellCount > 0;
  header.eachCell((cell) => {
    headerBold = headerBold && cell.font?.bold === true;
  });
  return {
    name: sheet.name,
    frozen: view.state === 'frozen' && view.ySplit === 1 && (view.xSplit ?? 0) === 0,
    headerBold,
    rows,
  };
});
// JSON.stringify writes -0 as 0; the sign is kept as -0.0, which JSON readers take as -0.
const negativeZero = '\u0000-0\u0000';
const text = JSON.stringify({ sheets }, (key, value) => (Object.is(value, -0) ? negativeZero : value));
process.stdout.write(text.replaceAll(JSON.stringify(negativeZero), '-0.0'));
