// Measures the schema sidebar's filtering: the sectioned table list and the flat rows it draws from, for a
// schema of N tables, as the filter text grows one letter at a time. A measurement, not a test.
//
//   node bench/sidebar_filter_bench.mjs [--tables 5000] [--rounds 50]
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { performance } from 'node:perf_hooks';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, '..', 'frontend');
const ts = createRequire(join(frontend, 'package.json'))('typescript');

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 ? Number(process.argv[index + 1]) : fallback;
}
const tableCount = option('--tables', 5000);
const rounds = option('--rounds', 50);

// The module as the page runs it, its type-only imports dropped.
const source = readFileSync(join(frontend, 'src', 'lib', 'schemaTree.ts'), 'utf8');
const { outputText } = ts.transpileModule(source, {
  compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022, verbatimModuleSyntax: false },
});
const work = mkdtempSync(join(tmpdir(), 'pelmar-bench-'));
const modulePath = join(work, 'schemaTree.mjs');
writeFileSync(modulePath, outputText);
const { tableSections, objectSections, sidebarRows } = await import(pathToFileURL(modulePath).href);
rmSync(work, { recursive: true, force: true });

const words = ['orders', 'customer', 'invoice', 'line', 'audit', 'event', 'user', 'product', 'stock', 'payment'];
const tables = Array.from({ length: tableCount }, (_, index) => ({
  schema: `s${index % 12}`,
  name: `${words[index % words.length]}_${words[(index * 7) % words.length]}_${index}`,
  kind: index % 9 === 0 ? 'view' : 'table',
}));
const objects = Array.from({ length: Math.round(tableCount / 5) }, (_, index) => ({
  kind: index % 3 === 0 ? 'procedure' : 'function',
  schema: `s${index % 12}`,
  name: `fn_${words[index % words.length]}_${index}`,
}));
const pinned = tables.slice(0, 20).map((table) => `${table.schema}.${table.name}`);
const typed = ['', 'o', 'or', 'ord', 'orde', 'order', 'orders', 'orders_', 'orders_p', 'orders_pr'];

function filterOnce(filter) {
  const sections = tableSections(tables, filter, null, pinned);
  return sidebarRows(sections, objectSections(objects, [], filter, null), new Set()).length;
}

for (const filter of typed) filterOnce(filter); // warm up
const timings = [];
let rows = 0;
for (let round = 0; round < rounds; round += 1) {
  for (const filter of typed) {
    const start = performance.now();
    rows += filterOnce(filter);
    timings.push(performance.now() - start);
  }
}
timings.sort((left, right) => left - right);
const at = (fraction) => timings[Math.min(timings.length - 1, Math.floor(fraction * timings.length))].toFixed(3);
console.log(`tables ${tableCount} objects ${objects.length} filters ${timings.length} rows ${rows}`);
console.log(`filter ms median ${at(0.5)} p95 ${at(0.95)} max ${at(1)}`);
