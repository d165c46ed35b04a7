// The drawing half of the chart module: the Vega libraries, loaded on first use,
// run every chart with the expression interpreter (the page's content policy
// forbids evaluated code) and a loader that refuses every outside request.

import type { Loader, View } from 'vega';
import type { ColumnBrief } from '../gridColumns';
import { sizeSpec, styleVariable, themeConfig, toValues, unknownFieldsMessage, type Spec } from './chartSpec';

export const BLOCKED = "Charts can't load external data, images or links — use only the query's rows";

export interface ChartHandle {
  toPng(): Promise<string>;
  toSvg(): Promise<string>;
  resize(): Promise<void>;
  finalize(): void;
}

async function loadVega() {
  const [vega, vegaLite, embed, interpreter] = await Promise.all([
    import('vega'),
    import('vega-lite'),
    import('vega-embed'),
    import('vega-interpreter'),
  ]);
  return { vega, vegaLite, embed: embed.default, expr: interpreter.expressionInterpreter };
}

function blockingLoader(vega: typeof import('vega')): Loader {
  const refuse = () => Promise.reject(new Error(BLOCKED));
  const loader = vega.loader();
  loader.load = refuse;
  loader.sanitize = refuse;
  loader.http = refuse;
  loader.file = refuse;
  return loader;
}

function messageText(parts: unknown[]): string {
  return parts.map((part) => (part instanceof Error ? part.message : String(part))).join(' ');
}

interface Collected {
  errors: string[];
  warnings: string[];
}

/** A logger in the shape Vega and Vega-Lite call, keeping what they report. */
function collectingLogger(into: Collected) {
  let level = 2;
  const logger = {
    level(value?: number) {
      if (value === undefined) return level;
      level = value;
      return logger;
    },
    error(...parts: unknown[]) {
      into.errors.push(messageText(parts));
      return logger;
    },
    warn(...parts: unknown[]) {
      into.warnings.push(messageText(parts));
      return logger;
    },
    info() {
      return logger;
    },
    debug() {
      return logger;
    },
  };
  return logger;
}

const kTellingWarning = /infinite extent|unrecognized|invalid field type|does not exist|cannot be|dropping.*because/i;

// Charts link nowhere: an href channel or mark property is dropped before drawing (the refusing loader alone leaves
// the SVG writer of an href mark failing outside any caller's reach).
function withoutLinks(node: unknown): void {
  if (Array.isArray(node)) for (const item of node) withoutLinks(item);
  else if (node !== null && typeof node === 'object') {
    const record = node as Record<string, unknown>;
    delete record.href;
    for (const value of Object.values(record)) withoutLinks(value);
  }
}

function copyOf(spec: Spec): Spec {
  const copy = JSON.parse(JSON.stringify(spec)) as Spec;
  withoutLinks(copy);
  return copy;
}

function chartColumns(columns: readonly ColumnBrief[]) {
  return columns.map((column) => ({ name: column.name, type: column.dataType }));
}

/** Null when the chart draws from this result, else the text of what is wrong. */
export async function validateChart(
  spec: Spec,
  columns: readonly ColumnBrief[],
  rows: readonly (readonly unknown[])[],
): Promise<string | null> {
  const unknown = unknownFieldsMessage(
    spec,
    columns.map((column) => column.name),
  );
  if (unknown !== null) return unknown;
  try {
    const { vega, vegaLite, expr } = await loadVega();
    const trial = sizeSpec(copyOf(spec), 260);
    if (trial.width === 'container') trial.width = 400;
    trial.data = { values: toValues(chartColumns(columns), rows) };
    const collected: Collected = { errors: [], warnings: [] };
    const logger = collectingLogger(collected);
    const compiled = vegaLite.compile(trial as never, { config: themeConfig() as never, logger: logger as never });
    const runtime = vega.parse(compiled.spec, undefined, { ast: true });
    const view = new vega.View(runtime, {
      renderer: 'none',
      loader: blockingLoader(vega),
      expr,
      logger: logger as never,
    } as never);
    try {
      await view.runAsync();
    } finally {
      view.finalize();
    }
    const telling = collected.warnings.filter((text) => kTellingWarning.test(text) || text.includes(BLOCKED));
    const problems = [...collected.errors, ...telling];
    return problems.length === 0 ? null : problems.slice(0, 4).join(' · ');
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

/** Re-fits a container-wide view to its container's width. */
export async function resizeToContainer(view: View, element: HTMLElement, fit: boolean): Promise<void> {
  if (!fit) return;
  const width = (view.container() ?? element).clientWidth;
  if (width > 0) await view.width(width).resize().runAsync();
}

/**
 * Runs an export on the background the chart is drawn on. The drawn chart has none (the page shows through), but a
 * saved image with none would carry the theme's pale or dark labels onto whatever page it lands on.
 */
async function onThemeBackground<T>(view: View, element: HTMLElement, write: () => Promise<T>): Promise<T> {
  const drawn = view.background();
  view.background(styleVariable('--bg1', '#111318', element));
  try {
    return await write();
  } finally {
    view.background(drawn);
  }
}

/**
 * Draws into a new child of `host` and then drops the older drawings; a drawing that a newer one overtook
 * (`current` says no) is thrown away and answers null. A failed drawing leaves nothing behind.
 */
export async function drawLatest(
  host: HTMLElement,
  current: () => boolean,
  render: (inner: HTMLElement) => Promise<ChartHandle>,
): Promise<ChartHandle | null> {
  const inner = document.createElement('div');
  inner.className = 'chart-inner';
  host.appendChild(inner);
  let made: ChartHandle;
  try {
    made = await render(inner);
  } catch (failure) {
    inner.remove();
    throw failure;
  }
  if (!current()) {
    made.finalize();
    inner.remove();
    return null;
  }
  for (const child of [...host.children]) if (child !== inner) child.remove();
  return made;
}

/** Draws the chart over the rows into `element`. */
export async function renderChart(
  element: HTMLElement,
  spec: Spec,
  columns: readonly ColumnBrief[],
  rows: readonly (readonly unknown[])[],
  height: number,
  dark: boolean,
): Promise<ChartHandle> {
  const { vega, embed, expr } = await loadVega();
  const sized = sizeSpec(copyOf(spec), height);
  sized.data = { values: toValues(chartColumns(columns), rows) };
  const result = await embed(element, sized as never, {
    actions: false,
    renderer: 'svg',
    config: themeConfig(element) as never,
    tooltip: { theme: dark ? 'dark' : 'light' },
    loader: blockingLoader(vega),
    ast: true,
    expr,
  });
  const view = result.view;
  return {
    toPng: () => onThemeBackground(view, element, () => view.toImageURL('png', 2)),
    toSvg: () => onThemeBackground(view, element, () => view.toSVG()),
    resize: () => resizeToContainer(view, element, sized.width === 'container'),
    finalize: () => result.finalize(),
  };
}
