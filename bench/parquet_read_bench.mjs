// Parquet files read as an import reads them (import_read_bench --file: batches bounded by rows and by bytes as
// the import's row feed asks for them, refilled, into a counting sink; with --feed through the row feed itself, a
// consumer giving every batch back, and the feed's time is the one compared; rows/s, MB/s and the reading
// process's peak memory with the batches in flight) beside DuckDB reading the same file on one thread and on
// every thread, every column decoded (a max of each). DuckDB writes the files: a narrow shape (id, name, day)
// and the streaming benchmarks' 20-column wide shape, at 1 M and 10 M rows, Snappy-compressed as DuckDB writes
// by default. Each file is read in rounds whose first side turns (Pelmar first, then DuckDB first, ...), the load
// average printed per round; the medians with their ranges and the ratio to DuckDB on one thread (above 1: Pelmar
// is faster) end each file. Several tools, comma-separated, take their turns in each round (a build before a
// change beside one after).
//
//   node bench/parquet_read_bench.mjs --tool build-release/bench/import_read_bench[,other] [--rows 1000000,10000000]
//                                     [--rounds 3] [--feed]
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { availableParallelism, loadavg, tmpdir } from "node:os";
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
const tools = option("--tool", "").split(",").filter(Boolean);
const counts = option("--rows", "1000000,10000000").split(",").map(Number);
const rounds = Number(option("--rounds", "3"));
const feed = process.argv.includes("--feed");
const cores = availableParallelism();
if (tools.length === 0 || !(rounds >= 1)) {
  console.error(
    "usage: node bench/parquet_read_bench.mjs --tool <import_read_bench>[,other] [--rows N,M] [--rounds N] [--feed]",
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

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// The tool prints its own lines (seconds and peak memory); the seconds are taken from the last, the feed's
// when there is one.
const readWith = (tool, path, shape, rows) => {
  const args = ["--file", path, `${shape} ${rows / 1e6} M`, ...(feed ? ["--feed"] : [])];
  const output = execFileSync(tool, args, { encoding: "utf8" });
  for (const printed of output.trimEnd().split("\n")) process.stdout.write(`  ${tool}: ${printed}\n`);
  const line = output.trimEnd().split("\n").at(-1);
  const seconds = /rows\s+([0-9.]+) s/.exec(line);
  if (!seconds) throw new Error(`no time in ${JSON.stringify(line)}`);
  return Number(seconds[1]);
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
      const duckdb = async (threads) => {
        await connection.run(`SET threads = ${threads}`);
        const started = process.hrtime.bigint();
        await connection.runAndReadAll(
          `SELECT ${touched} FROM read_parquet('${path}')`,
        );
        return Number(process.hrtime.bigint() - started) / 1e9;
      };
      // One thread is the pair Pelmar's one reading thread is held to; every thread is printed beside it.
      const sides = [
        ...tools.map((tool, index) => ({
          name: tools.length > 1 ? `Pelmar ${index + 1}` : "Pelmar",
          run: async () => readWith(tool, path, shape, rows),
        })),
        { name: "DuckDB one thread", run: async () => duckdb(1) },
        { name: `DuckDB ${cores} thread${cores === 1 ? "" : "s"}`, run: async () => duckdb(cores) },
      ];
      const times = sides.map(() => []);
      for (let round = 1; round <= rounds; round += 1) {
        const load = loadavg()[0].toFixed(1);
        const figures = [];
        // The sides take turns going first: each round starts one further along the list.
        const shift = (round - 1) % sides.length;
        const order = [...sides.keys()].map((index) => (index + shift) % sides.length);
        for (const index of order) {
          const seconds = await sides[index].run();
          times[index].push(seconds);
          figures.push(`${sides[index].name} ${seconds.toFixed(3)} s`);
        }
        console.log(
          `${shape} ${rows / 1e6} M round ${round}, load ${load}: ${figures.join(", ")}`,
        );
      }
      const medians = times.map(median);
      const single = medians[tools.length];
      for (const [index, side] of sides.entries()) {
        const seconds = medians[index];
        const ratio =
          index < tools.length
            ? `  ${(single / seconds).toFixed(2)} x DuckDB on one thread`
            : "";
        const range = `[${Math.min(...times[index]).toFixed(3)}–${Math.max(...times[index]).toFixed(3)}]`;
        console.log(
          `${`${side.name}, ${shape} ${rows / 1e6} M`.padEnd(34)} median ${seconds.toFixed(3)} s ${range}  ` +
            `${(rows / seconds).toFixed(0).padStart(12)} rows/s  ${(megabytes / seconds).toFixed(1).padStart(8)} MB/s (file)${ratio}`,
        );
      }
    }
  }
} finally {
  connection.closeSync();
  rmSync(folder, { recursive: true, force: true });
}
