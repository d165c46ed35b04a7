// Diagram code blocks drawn as sanitized SVG: the diagram library is loaded on
// first use, draws in strict mode, and every drawing (or error) is cached per
// theme so re-rendering an answer or switching back draws nothing again.

import DOMPurify from 'dompurify';

export type DiagramResult = { svg: string } | { error: string };

/** What the page needs of the diagram library. */
export interface DiagramEngine {
  initialize(config: Record<string, unknown>): void;
  render(id: string, code: string): Promise<{ svg: string }>;
}

export const kDiagramCacheSize = 200;
export const kDiagramTimeoutMs = 8000;
const kIdPrefix = 'pelmar-diagram-';

/** The codes of the Markdown's diagram blocks, in order, each with a final newline. */
export function findDiagramBlocks(markdown: string): string[] {
  const blocks: string[] = [];
  let fence: string | null = null;
  let lines: string[] = [];
  for (const line of markdown.split(/\r\n|\n|\r/)) {
    if (fence === null) {
      const open = /^\s*(`{3,}|~{3,})\s*([^\s`]*)/.exec(line);
      if (open?.[1] !== undefined && open[2]?.toLowerCase() === 'mermaid') {
        fence = open[1];
        lines = [];
      }
      continue;
    }
    const close = /^\s*(`{3,}|~{3,})\s*$/.exec(line)?.[1];
    if (close !== undefined && close.startsWith(fence)) {
      blocks.push(`${lines.join('\n')}\n`);
      fence = null;
    } else {
      lines.push(line);
    }
  }
  return blocks;
}

const kForbiddenSvgTags = [
  'a',
  'image',
  'foreignObject',
  'use',
  'script',
  'animate',
  'set',
  'animateMotion',
  'animateTransform',
];

function cssUrlsToFragments(text: string): string {
  return text
    .replace(/url\(([^)]*)\)/gi, (whole, inner: string) => {
      const target = inner.replace(/^(\s|'|"|&quot;|&#39;|&apos;)+/i, '');
      return target.startsWith('#') ? whole : 'none';
    })
    .replace(/@import[^;]*;?/gi, '');
}

/** SVG with links, embedded documents, scripts, animations and outside CSS references taken out. */
export function sanitizeSvg(svg: string, extraForbidden: readonly string[] = []): string {
  // A linked node is drawn inside its link: the link becomes a plain group so the node keeps its place.
  const unlinked = svg.replace(/<a\b/g, '<g').replace(/<\/a>/g, '</g>');
  const clean = DOMPurify.sanitize(unlinked, {
    USE_PROFILES: { svg: true, svgFilters: true },
    FORBID_TAGS: [...kForbiddenSvgTags, ...extraForbidden],
    FORBID_ATTR: ['href', 'xlink:href'],
  });
  return cssUrlsToFragments(clean);
}

export function diagramErrorText(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error);
  return message.split(/\r?\n/).slice(0, 3).join(' ').slice(0, 300);
}

function withTimeout<T>(work: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`The diagram took longer than ${ms / 1000} seconds to draw`)), ms);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

export interface DiagramDrawer {
  draw(code: string, dark: boolean): Promise<DiagramResult>;
  cached(code: string, dark: boolean): DiagramResult | undefined;
}

export function createDiagramDrawer(
  load: () => Promise<DiagramEngine>,
  options: { limit?: number; timeoutMs?: number } = {},
): DiagramDrawer {
  const limit = options.limit ?? kDiagramCacheSize;
  const timeoutMs = options.timeoutMs ?? kDiagramTimeoutMs;
  const cache = new Map<string, DiagramResult>();
  let engine: Promise<DiagramEngine> | null = null;
  let configuredDark: boolean | null = null;
  let counter = 0;
  // The renderer's code blocks lack the final newline the block finder keeps: both share one drawing.
  const keyOf = (code: string, dark: boolean) => `${dark ? 'd' : 'l'}\u0000${code.replace(/\n?$/, '\n')}`;

  function store(key: string, result: DiagramResult): DiagramResult {
    if (cache.size >= limit && !cache.has(key)) cache.delete(cache.keys().next().value as string);
    cache.set(key, result);
    return result;
  }

  async function drawOnce(code: string, dark: boolean): Promise<DiagramResult> {
    engine ??= load();
    const library = await engine;
    if (configuredDark !== dark) {
      library.initialize({
        startOnLoad: false,
        securityLevel: 'strict',
        theme: dark ? 'dark' : 'default',
        htmlLabels: false,
        flowchart: { htmlLabels: false },
        fontFamily: 'ui-sans-serif, system-ui, -apple-system, sans-serif',
        suppressErrorRendering: true,
        maxTextSize: 200000,
      });
      configuredDark = dark;
    }
    counter += 1;
    const id = `${kIdPrefix}${counter}`;
    try {
      const { svg } = await withTimeout(library.render(id, code), timeoutMs);
      return { svg: sanitizeSvg(svg) };
    } finally {
      if (typeof document !== 'undefined') {
        document.getElementById(id)?.remove();
        document.getElementById(`d${id}`)?.remove();
      }
    }
  }

  // One drawing at a time: the library's configuration (the theme) is global, and a drawing for the light theme
  // (an HTML page being saved) must not start while the panel draws in the dark one.
  let turn: Promise<unknown> = Promise.resolve();

  return {
    cached: (code, dark) => cache.get(keyOf(code, dark)),
    draw(code, dark) {
      const key = keyOf(code, dark);
      const hit = cache.get(key);
      if (hit !== undefined) return Promise.resolve(hit);
      const drawn = turn.then(async () => {
        const late = cache.get(key);
        if (late !== undefined) return late;
        let result: DiagramResult;
        try {
          result = await drawOnce(code, dark);
        } catch (error) {
          result = { error: diagramErrorText(error) };
        }
        return store(key, result);
      });
      turn = drawn;
      return drawn;
    },
  };
}

const pageDrawer = createDiagramDrawer(async () => (await import('mermaid')).default as unknown as DiagramEngine);

export const drawDiagram = pageDrawer.draw;
export const cachedDiagram = pageDrawer.cached;

/** "Diagram <n>: <error>" for the first diagram of the Markdown that fails to draw (later ones aren't tried). */
export async function firstDiagramError(
  markdown: string,
  dark: boolean,
  draw: DiagramDrawer['draw'] = drawDiagram,
): Promise<string | null> {
  const blocks = findDiagramBlocks(markdown);
  for (const [index, code] of blocks.entries()) {
    const result = await draw(code, dark);
    if ('error' in result) return `Diagram ${index + 1}: ${result.error}`;
  }
  return null;
}
