// Writes a workbook with exceljs, as the independent writer of the workbooks the import tests read: each sheet of
// the JSON object in its order, each of its rows a row of cells.
//   node write_xlsx.mjs OUT.xlsx '{"First": [["id", "name"], [1, "a"]], "Second": [["x"]]}'
import ExcelJS from 'exceljs';

const [out, sheets] = process.argv.slice(2);
if (!out || !sheets) {
  console.error("usage: node write_xlsx.mjs OUT.xlsx '{\"Sheet\": [[...], ...]}'");
  process.exit(2);
}
const book = new ExcelJS.Workbook();
for (const [name, rows] of Object.entries(JSON.parse(sheets))) book.addWorksheet(name).addRows(rows);
await book.xlsx.writeFile(out);
