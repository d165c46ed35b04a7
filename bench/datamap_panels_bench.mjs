// Measures the domains panel with many domains over a large map, and the personal-data scan panel while a scan
// of that map runs and lands, in the page's test DOM (jsdom) with the bridge answered in memory. A measurement,
// not a test.
//
//   node bench/datamap_panels_bench.mjs [--tables 2000] [--domains 500] [--suggestions 40] [--findings 400]
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, '..', 'frontend');
const require = createRequire(join(frontend, 'package.json'));
const { startVitest } = await import(pathToFileURL(require.resolve('vitest/node')).href);

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
}
process.env.BENCH_TABLES = option('--tables', '2000');
process.env.BENCH_DOMAINS = option('--domains', '500');
process.env.BENCH_SUGGESTIONS = option('--suggestions', '40');
process.env.BENCH_FINDINGS = option('--findings', '400');

const vitest = await startVitest('test', [], {
  root: frontend,
  include: [join(here, 'datamap_panels.measure.ts')],
  watch: false,
  testTimeout: 120_000,
  reporters: ['dot'],
  silent: false,
}, {
  server: { fs: { allow: [join(here, '..')] } },
  // The scenario lives outside the page's tree; its packages are the page's own copies.
  resolve: {
    alias: {
      '@vue/test-utils': join(frontend, 'node_modules', '@vue', 'test-utils'),
      pinia: join(frontend, 'node_modules', 'pinia'),
    },
  },
});
await vitest?.close();
process.exit(process.exitCode ?? 0);
