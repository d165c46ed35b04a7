import { describe, expect, it } from 'vitest';
import {
  createDiagramDrawer,
  findDiagramBlocks,
  firstDiagramError,
  sanitizeSvg,
  type DiagramEngine,
  type DiagramResult,
} from './diagrams';

describe('findDiagramBlocks', () => {
  it.each([
    ['none', 'text\n```sql\nSELECT 1\n```', []],
    ['backticks and tildes, any case', '```mermaid\nA\n```\n~~~ MerMaid\nB\nC\n~~~', ['A\n', 'B\nC\n']],
    ['indented fences', '  ```mermaid\n  A\n  ```', ['  A\n']],
    ['a longer closing fence', '```mermaid\nA\n`````', ['A\n']],
    ['a shorter or other fence does not close', '````mermaid\nA\n```\n~~~~\n````', ['A\n```\n~~~~\n']],
    ['a closing line with text does not close', '```mermaid\nA\n``` x\n```', ['A\n``` x\n']],
    ['a closing line with trailing blanks closes', '```mermaid\nA\n```  \nB', ['A\n']],
    ['another info word', '```mermaidx\nA\n```', []],
    ['CR LF lines', '```mermaid\r\nA\r\nB\r\n```', ['A\nB\n']],
    ['an unclosed block is not a diagram', '```mermaid\nA', []],
  ])('%s', (_name, markdown, expected) => {
    expect(findDiagramBlocks(markdown)).toEqual(expected);
  });
});

describe('sanitizeSvg', () => {
  it.each([
    ['a script', '<svg><script>alert(1)</script><g/></svg>', /<script/],
    ['an event handler', '<svg><g onclick="alert(1)"/></svg>', /onclick/],
    ['a link', '<svg><a href="javascript:alert(1)"><text>x</text></a></svg>', /<a|href/],
    ['an xlink', '<svg><a xlink:href="https://example.com"><text>x</text></a></svg>', /<a|href/],
    ['a foreignObject', '<svg><foreignObject><div>x</div></foreignObject></svg>', /foreignObject|<div/],
    ['an image', '<svg><image href="https://example.com/x.png"/></svg>', /<image|example/],
    ['a use', '<svg><use href="https://example.com/s.svg#x"/></svg>', /<use|example/],
    ['an animation', '<svg><set attributeName="href" to="javascript:x"/><animate/></svg>', /<set|<animate/],
    ['a style url', '<svg><style>.n{fill:url(http://example.com/x)}</style></svg>', /example/],
    ['a quoted style url', '<svg><g style="fill: url(\'https://example.com/x\')"/></svg>', /example/],
    ['an import', '<svg><style>@import "https://example.com/a.css"; g{}</style></svg>', /example|@import/],
  ])('removes %s', (_name, svg, gone) => {
    expect(sanitizeSvg(svg)).not.toMatch(gone);
  });

  it('keeps a linked node in its place without the link', () => {
    const clean = sanitizeSvg('<svg><a href="https://e.com" transform="translate(5,6)"><rect/></a></svg>');
    expect(clean).toBe('<svg><g transform="translate(5,6)"><rect></rect></g></svg>');
  });

  it('keeps references to fragments of its own', () => {
    const svg = '<svg><style>.n{fill:url(#grad)}</style><g style="fill:url(&quot;#g2&quot;)"/></svg>';
    const clean = sanitizeSvg(svg);
    expect(clean).toContain('url(#grad)');
    expect(clean).toContain('#g2');
  });
});

function fakeEngine(draw: (code: string) => Promise<string> | string) {
  const calls: string[] = [];
  const themes: string[] = [];
  const engine: DiagramEngine = {
    initialize(config) {
      themes.push(String(config.theme));
    },
    async render(id, code) {
      calls.push(code);
      return { svg: await draw(code) };
    },
  };
  return { engine, calls, themes };
}

describe('the diagram drawer', () => {
  it('draws once per code and theme, and configures the library only when the theme changes', async () => {
    const fake = fakeEngine((code) => `<svg><text>${code}</text></svg>`);
    const drawer = createDiagramDrawer(async () => fake.engine);
    const results: DiagramResult[] = [];
    for (const [code, dark] of [
      ['A', false],
      ['A', false],
      ['A', true],
      ['B', true],
      ['A', false],
    ] as const) {
      results.push(await drawer.draw(code, dark));
    }
    expect(fake.calls).toEqual(['A', 'A', 'B']);
    expect(fake.themes).toEqual(['default', 'dark']);
    expect(results[4]).toEqual({ svg: '<svg><text>A</text></svg>' });
    expect(drawer.cached('B', false)).toBeUndefined();
    expect(drawer.cached('B', true)).toEqual({ svg: '<svg><text>B</text></svg>' });
    expect(drawer.cached('B\n', true)).toBe(drawer.cached('B', true));
  });

  it('drops the oldest drawing when the cache is full', async () => {
    const fake = fakeEngine(() => '<svg/>');
    const drawer = createDiagramDrawer(async () => fake.engine, { limit: 3 });
    for (const code of ['A', 'B', 'C', 'D', 'B']) await drawer.draw(code, false);
    expect(fake.calls).toEqual(['A', 'B', 'C', 'D']);
    expect(['A', 'B', 'C', 'D'].map((code) => drawer.cached(code, false) !== undefined)).toEqual([
      false,
      true,
      true,
      true,
    ]);
  });

  it.each([
    [
      'a library error',
      () => Promise.reject(new Error('Parse error on line 2:\n...A--\n---^\nExpecting X')),
      'Parse error on line 2: ...A-- ---^',
    ],
    ['a long message', () => Promise.reject(new Error('x'.repeat(400))), 'x'.repeat(300)],
    ['a thrown text', () => Promise.reject('no diagram type detected'), 'no diagram type detected'],
    [
      'a drawing that never ends',
      () => new Promise<string>(() => undefined),
      'The diagram took longer than 0.05 seconds to draw',
    ],
  ])('turns %s into a short cached error', async (_name, draw, error) => {
    const fake = fakeEngine(draw);
    const drawer = createDiagramDrawer(async () => fake.engine, { timeoutMs: 50 });
    expect(await drawer.draw('A', true)).toEqual({ error });
    expect(await drawer.draw('A', true)).toEqual({ error });
    expect(fake.calls).toEqual(['A']);
  });

  it('draws one at a time, each in the theme it was asked for', async () => {
    const log: string[] = [];
    let theme = '';
    const engine: DiagramEngine = {
      initialize(config) {
        theme = String(config.theme);
      },
      async render(_id, code) {
        log.push(`start ${code} ${theme}`);
        await new Promise((resolve) => setTimeout(resolve, 5));
        log.push(`end ${code} ${theme}`);
        return { svg: '<svg/>' };
      },
    };
    const drawer = createDiagramDrawer(async () => engine);
    await Promise.all([drawer.draw('A', true), drawer.draw('B', false), drawer.draw('A', true)]);
    expect(log).toEqual(['start A dark', 'end A dark', 'start B default', 'end B default']);
  });

  it('sanitizes what the library draws', async () => {
    const fake = fakeEngine(() => '<svg><a href="https://example.com"><text onclick="x()">t</text></a></svg>');
    const drawer = createDiagramDrawer(async () => fake.engine);
    const result = await drawer.draw('A', false);
    expect('svg' in result && result.svg).not.toMatch(/href|onclick|<a/);
  });
});

describe('firstDiagramError', () => {
  const doc = '```mermaid\nA\n```\n\n```mermaid\nBAD\n```\n\n```mermaid\nC\n```';

  it.each([
    ['names the first failing diagram and stops there', doc, 'Diagram 2: bad code', ['A\n', 'BAD\n']],
    ['is null when every diagram draws', '```mermaid\nA\n```', null, ['A\n']],
    ['is null without diagrams', '# Plain', null, []],
  ])('%s', async (_name, markdown, expected, tried) => {
    const fake = fakeEngine((code) => (code.startsWith('BAD') ? Promise.reject(new Error('bad code')) : '<svg/>'));
    const drawer = createDiagramDrawer(async () => fake.engine);
    expect(await firstDiagramError(markdown, false, drawer.draw)).toBe(expected);
    expect(fake.calls).toEqual(tried);
  });
});
