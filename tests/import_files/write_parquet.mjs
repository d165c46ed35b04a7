// Writes what a DuckDB query returns to a Parquet file (DuckDB's defaults: Snappy, its own type mapping), as the
// independent writer of the files the import tests read.
//   node write_parquet.mjs OUT.parquet "SELECT ..."
import { DuckDBInstance } from '@duckdb/node-api';

const [out, query] = process.argv.slice(2);
if (!out || !query) {
  console.error('usage: node write_parquet.mjs OUT.parquet "SELECT ..."');
  process.exit(2);
}
const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
await connection.run(`COPY (${query}) TO '${out.replaceAll("'", "''")}' (FORMAT parquet)`);
