// The scale of export_bench: DuckDB (the tests' npm build) loads the CSV psql's \copy wrote into an in-memory table,
// untimed, then writes the same rows to Parquet with Snappy and row groups of 65,536 rows on one thread, as
// Pelmar's writer does, and prints that write's time and rate.
//
//   node bench/export_duckdb_scale.mjs <csv> <parquet out> <rows>
import { statSync } from 'node:fs';

const { DuckDBInstance } = await import(
  new URL('../tests/import_files/node_modules/@duckdb/node-api/lib/index.js', import.meta.url)
);

const [csv, out, rowsText] = process.argv.slice(2);
if (!csv || !out) {
  console.error('usage: node bench/export_duckdb_scale.mjs <csv> <parquet out> <rows>');
  process.exit(2);
}
const quoted = (path) => `'${path.replaceAll("'", "''")}'`;
const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
try {
  await connection.run(`CREATE TABLE rows AS SELECT * FROM read_csv(${quoted(csv)}, header = true)`);
  await connection.run('SET threads = 1');
  const started = process.hrtime.bigint();
  await connection.run(
    `COPY rows TO ${quoted(out)} (FORMAT parquet, COMPRESSION snappy, ROW_GROUP_SIZE 65536)`,
  );
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const rows = Number(rowsText);
  console.log(
    `${'DuckDB Parquet from memory'.padEnd(40)} ${String(rows).padStart(10)} rows  ${seconds.toFixed(3)} s  ` +
      `${(rows / seconds).toFixed(0).padStart(12)} rows/s  file ${statSync(out).size} bytes, one thread`,
  );
} finally {
  connection.closeSync();
}
