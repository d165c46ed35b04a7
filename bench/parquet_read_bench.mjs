// Parquet files read through Pelmar's reader (import_read_bench --file: a counting sink, rows/s, MB/s and the
// reading process's peak memory) beside DuckDB reading the same file on one thread and on every thread, every column decoded.
// DuckDB writes the files: a narrow shape (id, name, day) and the streaming benchmarks' 20-column wide shape, at
// 1 M and 10 M rows, Snappy-compressed as DuckDB writes by default.
//
//   node bench/parquet_read_bench.mjs --tool build-release/bench/import_read_bench [--rows 1000000,10000000]
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";

const { DuckDBInstance } = await import(
  new URL(
    "../tests/import_files/node_modules/@duckdb/node-api/lib/index.js",
    import.meta.url,
  )
);

const option = (name, fallback) => {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
};
const tool = option("--tool");
const counts = option("--rows", "1000000,10000000").split(",").map(Number);
const cores = availableParallelism();
if (!tool) {
  console.error(
    "usage: node bench/parquet_read_bench.mjs --tool <import_read_bench> [--rows N,M]",
  );
  process.exit(2);
}

const wideColumns = Array.from({ length: 20 }, (_, index) => {
  const column = index + 1;
  switch (index % 4) {
    case 0:
      return `range * 1000003 + ${index} AS c${column}`;
    case 1:
      return `'label ' || range || ', "quoted"' AS c${column}`;
    case 2:
      return `range * 0.25 AS c${column}`;
    default:
      return `TIMESTAMP '2024-01-01' + INTERVAL (range) SECOND AS c${column}`;
  }
});
const shapes = {
  narrow: `SELECT range AS id, 'item ' || range AS name, DATE '2024-03-05' AS day`,
  wide: `SELECT ${wideColumns.join(", ")}`,
};

const folder = mkdtempSync(join(tmpdir(), "pelmar-parquet-bench-"));
const instance = await DuckDBInstance.create(":memory:");
const connection = await instance.connect();
try {
  for (const rows of counts) {
    for (const [shape, select] of Object.entries(shapes)) {
      const path = join(folder, `${shape}-${rows}.parquet`);
      await connection.run(`SET threads = 4`);
      await connection.run(
        `COPY (${select} FROM range(${rows})) TO '${path}' (FORMAT parquet)`,
      );
      const label = `Parquet ${shape} ${rows / 1e6} M`;
      process.stdout.write(
        execFileSync(tool, ["--file", path, label], { encoding: "utf8" }),
      );
      const columns = (
        await connection.runAndReadAll(
          `DESCRIBE SELECT * FROM read_parquet('${path}')`,
        )
      )
        .getRowsJson()
        .map((row) => row[0]);
      const touched = columns
        .map((name) => `max(${name}) AS m_${name}`)
        .join(", ");
      const megabytes = statSync(path).size / (1024 * 1024);
      // One thread is the pair Pelmar's one reading thread is held to; every thread is printed beside it.
      for (const [threads, wording] of [
        [1, "one thread"],
        [cores, `${cores} threads`],
      ]) {
        await connection.run(`SET threads = ${threads}`);
        const started = process.hrtime.bigint();
        await connection.runAndReadAll(
          `SELECT ${touched} FROM read_parquet('${path}')`,
        );
        const seconds = Number(process.hrtime.bigint() - started) / 1e9;
        console.log(
          `${`DuckDB ${shape} ${rows / 1e6} M`.padEnd(28)} ${String(rows).padStart(10)} rows  ${seconds.toFixed(3)} s  ` +
            `${(rows / seconds).toFixed(0).padStart(12)} rows/s  ${(megabytes / seconds).toFixed(1).padStart(8)} MB/s (file), ${wording}`,
        );
      }
    }
  }
} finally {
  connection.closeSync();
  rmSync(folder, { recursive: true, force: true });
}
