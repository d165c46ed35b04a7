// The scenario of datamap_panels_bench.mjs; run through it, not by the Vitest suite.
import { flushPromises } from "@vue/test-utils";
import { createPinia, setActivePinia, type Pinia } from "pinia";
import { createApp, type Component } from "vue";
import { expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => ({
  domains: vi.fn(),
  suggestDomains: vi.fn(),
  piiScan: vi.fn(),
}));
vi.mock("../frontend/src/bridge/commands", async (importActual) => {
  const actual =
    await importActual<typeof import("../frontend/src/bridge/commands")>();
  return {
    errorText: actual.errorText,
    listen: () => Promise.resolve(() => {}),
    domainsApi: {
      domains: bridge.domains,
      suggestDomains: bridge.suggestDomains,
    },
    subjectApi: { piiScan: bridge.piiScan },
    datamapApi: {},
    api: {},
  };
});

import DomainsPanel from "../frontend/src/components/datamap/DomainsPanel.vue";
import PiiPanel from "../frontend/src/components/datamap/PiiPanel.vue";
import { useDatamapStore } from "../frontend/src/stores/datamap";

const tables = Number(process.env.BENCH_TABLES ?? 2000);
const domainCount = Number(process.env.BENCH_DOMAINS ?? 500);
const suggestionCount = Number(process.env.BENCH_SUGGESTIONS ?? 40);
const findingCount = Number(process.env.BENCH_FINDINGS ?? 400);
const ids = Array.from({ length: tables }, (_, i) => `t:s${i % 12}.table_${i}`);
const graph = {
  nodes: ids.map((id, i) => ({
    id,
    kind: "table",
    schema: `s${i % 12}`,
    name: `table_${i}`,
  })),
  edges: [],
  columns: {},
};
const group = (i: number, size: number, accepted: boolean) => ({
  id: accepted ? `d${i}` : "",
  name: `domain ${i}`,
  owner: i % 3 === 0 ? null : `team ${i}`,
  contact: i % 2 === 0 ? "#chan" : null,
  description:
    i % 4 === 0 ? "What this domain is about, in a sentence or two." : null,
  tables: Array.from({ length: size }, (_, k) => ids[(i * size + k) % tables]),
  acceptedAt: accepted ? "2026-12-01T00:00:00Z" : null,
  acceptedBy: accepted ? "ann" : null,
});

// Mounted as the page mounts a view, without the test library's wrapper: its stub lookup on every element made
// cost more than the panels themselves.
function mountPlain(component: Component, pinia: Pinia) {
  const element = document.createElement("div");
  document.body.append(element);
  const app = createApp(component, { connectionId: "c1" }).use(pinia);
  app.mount(element);
  return {
    element,
    click: (css: string) => (element.querySelector(css) as HTMLElement).click(),
    unmount: () => {
      app.unmount();
      element.remove();
    },
  };
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? 0;
}

// The longest stretch a 4 ms timer could not run: the page's longest task while `work` runs.
async function longestTask(work: () => Promise<void>): Promise<number> {
  let longest = 0;
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, 4);
  await work();
  longest = Math.max(longest, performance.now() - last);
  clearInterval(timer);
  return longest;
}

// Polled every 10 ms through a live collection, so that the polling itself costs the thread little.
async function until(done: () => boolean): Promise<void> {
  while (!done()) await new Promise((resolve) => setTimeout(resolve, 10));
}

it("domains panel and scan", async () => {
  const firsts: number[] = [];
  const wholes: number[] = [];
  const tasks: number[] = [];
  for (let round = 0; round < 7; round += 1) {
    const pinia = createPinia();
    setActivePinia(pinia);
    useDatamapStore().of("c1").graph = graph;
    bridge.domains.mockResolvedValue(
      Array.from({ length: domainCount }, (_, i) => group(i, 4, true)),
    );
    bridge.suggestDomains.mockResolvedValue(
      Array.from({ length: suggestionCount }, (_, i) => group(i, 60, false)),
    );
    let panel: ReturnType<typeof mountPlain> | null = null;
    tasks.push(
      await longestTask(async () => {
        const start = performance.now();
        panel = mountPlain(DomainsPanel, pinia);
        await flushPromises();
        panel.click("[data-test=domains-suggest]");
        await flushPromises();
        firsts.push(performance.now() - start);
        const drawn = panel.element.getElementsByClassName("dp-domain");
        await until(() => drawn.length === domainCount + suggestionCount);
        wholes.push(performance.now() - start);
      }),
    );
    expect(panel!.element.getElementsByClassName("dp-domain").length).toBe(
      domainCount + suggestionCount,
    );
    panel!.unmount();
  }

  const pinia = createPinia();
  setActivePinia(pinia);
  useDatamapStore().of("c1").graph = graph;
  const findings = Array.from({ length: findingCount }, (_, i) => ({
    table: ids[(i * 5) % tables],
    column: `email_${i}`,
    category: ["email", "phone", "iban", "person_name"][i % 4],
    confidence: ["high", "medium", "low"][i % 3],
    reason: "name and sampled values match",
  }));
  // The back end's own time: the answer lands after 200 ms.
  bridge.piiScan.mockImplementation(
    () => new Promise((resolve) => setTimeout(() => resolve(findings), 200)),
  );
  const panel = mountPlain(PiiPanel, pinia);
  const scanTask = await longestTask(async () => {
    panel.click("[data-test=pii-scan]");
    const boxes = panel.element.getElementsByTagName("input");
    await until(() => boxes.length === findingCount);
  });
  panel.unmount();

  console.log(
    [
      `domains panel: ${domainCount} domains, ${suggestionCount} suggestions over ${tables} tables, ${firsts.length} rounds (median):`,
      `  first render with suggestions ${median(firsts).toFixed(1)} ms, every domain drawn ${median(wholes).toFixed(1)} ms,`,
      `  longest task ${median(tasks).toFixed(1)} ms (worst round ${Math.max(...tasks).toFixed(1)} ms)`,
      `scan landing ${findingCount} findings: longest task while it runs ${scanTask.toFixed(1)} ms`,
    ].join("\n"),
  );
});
