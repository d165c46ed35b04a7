// The scenario of datamap_panels_bench.mjs; run through it, not by the Vitest suite.
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  domains: vi.fn(),
  suggestDomains: vi.fn(),
  piiScan: vi.fn(),
}));
vi.mock('../frontend/src/bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../frontend/src/bridge/commands')>();
  return {
    errorText: actual.errorText,
    listen: () => Promise.resolve(() => {}),
    domainsApi: { domains: bridge.domains, suggestDomains: bridge.suggestDomains },
    subjectApi: { piiScan: bridge.piiScan },
    datamapApi: {},
    api: {},
  };
});

import DomainsPanel from '../frontend/src/components/datamap/DomainsPanel.vue';
import PiiPanel from '../frontend/src/components/datamap/PiiPanel.vue';
import { useDatamapStore } from '../frontend/src/stores/datamap';

const tables = Number(process.env.BENCH_TABLES ?? 2000);
const domainCount = Number(process.env.BENCH_DOMAINS ?? 500);
const suggestionCount = Number(process.env.BENCH_SUGGESTIONS ?? 40);
const findingCount = Number(process.env.BENCH_FINDINGS ?? 400);
const ids = Array.from({ length: tables }, (_, i) => `t:s${i % 12}.table_${i}`);
const graph = {
  nodes: ids.map((id, i) => ({ id, kind: 'table', schema: `s${i % 12}`, name: `table_${i}` })),
  edges: [],
  columns: {},
};
const group = (i: number, size: number, accepted: boolean) => ({
  id: accepted ? `d${i}` : '',
  name: `domain ${i}`,
  owner: i % 3 === 0 ? null : `team ${i}`,
  contact: i % 2 === 0 ? '#chan' : null,
  description: i % 4 === 0 ? 'What this domain is about, in a sentence or two.' : null,
  tables: Array.from({ length: size }, (_, k) => ids[(i * size + k) % tables]),
  acceptedAt: accepted ? '2026-12-01T00:00:00Z' : null,
  acceptedBy: accepted ? 'ann' : null,
});

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? 0;
}

it('domains panel and scan', async () => {
  const renders: number[] = [];
  for (let round = 0; round < 7; round += 1) {
    setActivePinia(createPinia());
    useDatamapStore().of('c1').graph = graph;
    bridge.domains.mockResolvedValue(Array.from({ length: domainCount }, (_, i) => group(i, 4, true)));
    bridge.suggestDomains.mockResolvedValue(Array.from({ length: suggestionCount }, (_, i) => group(i, 60, false)));
    const wrapper = mount(DomainsPanel, { props: { connectionId: 'c1' } });
    const start = performance.now();
    await flushPromises();
    await wrapper.find('[data-test=domains-suggest]').trigger('click');
    await flushPromises();
    renders.push(performance.now() - start);
    expect(wrapper.findAll('.dp-domain')).toHaveLength(domainCount + suggestionCount);
    wrapper.unmount();
  }

  // The scan's own wait is the back end's; what the page adds is the longest stretch the timer cannot run.
  const gaps: number[] = [];
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    gaps.push(now - last);
    last = now;
  }, 4);
  setActivePinia(createPinia());
  useDatamapStore().of('c1').graph = graph;
  const findings = Array.from({ length: findingCount }, (_, i) => ({
    table: ids[(i * 5) % tables],
    column: `email_${i}`,
    category: ['email', 'phone', 'iban', 'person_name'][i % 4],
    confidence: ['high', 'medium', 'low'][i % 3],
    reason: 'name and sampled values match',
  }));
  bridge.piiScan.mockImplementation(() => new Promise((resolve) => setTimeout(() => resolve(findings), 200)));
  last = performance.now();
  const wrapper = mount(PiiPanel, { props: { connectionId: 'c1' } });
  await wrapper.find('[data-test=pii-scan]').trigger('click');
  await new Promise((resolve) => setTimeout(resolve, 400));
  await flushPromises();
  await new Promise((resolve) => setTimeout(resolve, 20));
  clearInterval(timer);
  expect(wrapper.findAll('input[type=checkbox]')).toHaveLength(findingCount);
  wrapper.unmount();

  console.log(
    [
      `domains panel: ${domainCount} domains, ${suggestionCount} suggestions over ${tables} tables:`,
      `  first render with suggestions, median of ${renders.length}: ${median(renders).toFixed(1)} ms`,
      `  (min ${Math.min(...renders).toFixed(1)}, max ${Math.max(...renders).toFixed(1)})`,
      `scan of ${findingCount} findings: longest main-thread stretch ${Math.max(...gaps).toFixed(1)} ms`,
    ].join('\n'),
  );
});
