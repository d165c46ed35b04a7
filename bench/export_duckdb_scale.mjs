// The scale of export_bench: DuckDB (the tests' npm build) reads the CSV psql's \copy wrote and writes the same
// rows to Parquet with Snappy and row groups of 65,536 rows on one thread, as Pelmar's writer does, timing the
// whole of that; then it writes them again from an in-memory table, the write alone, printed beside it.
//
//   node bench/export_duckdb_scale.mjs <csv> <parquet out> <rows>
import { statSync } from "node:fs";

const { DuckDBInstance } = await import(
  new URL(
    "../tests/import_files/node_modules/@duckdb/node-api/lib/index.js",
    import.meta.url,
  )
);

const [csv, out, rowsText] = process.argv.slice(2);
if (!csv || !out) {
  console.error(
    "usage: node bench/export_duckdb_scale.mjs <csv> <parquet out> <rows>",
  );
  process.exit(2);
}
const quoted = (path) => `'${path.replaceAll("'", "''")}'`;
const instance = await DuckDBInstance.create(":memory:");
const connection = await instance.connect();
const rows = Number(rowsText);
const timed = async (label, sql) => {
  const started = process.hrtime.bigint();
  await connection.run(sql);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(
    `${label.padEnd(40)} ${String(rows).padStart(10)} rows  ${seconds.toFixed(3)} s  ` +
      `${(rows / seconds).toFixed(0).padStart(12)} rows/s  file ${statSync(out).size} bytes, one thread`,
  );
};
const parquet = `(FORMAT parquet, COMPRESSION snappy, ROW_GROUP_SIZE 65536)`;
try {
  await connection.run("SET threads = 1");
  // The whole work, as Pelmar's export does it: rows read (here from the file psql wrote), turned into
  // values, written. Then the write alone, from a table already in memory, printed beside it.
  await timed(
    "DuckDB Parquet from the CSV",
    `COPY (SELECT * FROM read_csv(${quoted(csv)}, header = true)) TO ${quoted(out)} ${parquet}`,
  );
  await connection.run(
    `CREATE TABLE rows AS SELECT * FROM read_csv(${quoted(csv)}, header = true)`,
  );
  await timed(
    "DuckDB Parquet from memory (write only)",
    `COPY rows TO ${quoted(out)} ${parquet}`,
  );
} finally {
  connection.closeSync();
}
