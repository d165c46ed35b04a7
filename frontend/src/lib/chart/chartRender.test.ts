import { describe, expect, it } from 'vitest';
import { BLOCKED, renderChart, validateChart, type ChartHandle } from './chartRender';

const columns = [
  { name: 'region', dataType: 'text' },
  { name: 'total', dataType: 'numeric' },
];
const rows = [
  ['north', '12.50'],
  ['south', '7'],
];

describe('validateChart', () => {
  it.each([
    [
      'a picker chart',
      {
        mark: 'bar',
        encoding: { x: { field: 'region', type: 'nominal' }, y: { field: 'total', type: 'quantitative' } },
      },
      null,
    ],
    [
      'a chart with a transform',
      {
        mark: 'bar',
        transform: [{ calculate: 'datum.total * 2', as: 'twice' }],
        encoding: { x: { field: 'region', type: 'nominal' }, y: { field: 'twice', type: 'quantitative' } },
      },
      null,
    ],
    [
      'an unknown field',
      { mark: 'bar', encoding: { x: { field: 'revenue', type: 'nominal' } } },
      'Unknown field "revenue". The query\'s columns are: "region", "total".',
    ],
    ['an unknown mark fails with some text', { mark: 'blob', encoding: {} }, /./],
    ['data from a URL', { mark: 'image', encoding: { url: { value: 'https://example.invalid/x.png' } } }, null],
  ])('%s', async (_name, spec, expected) => {
    const result = await validateChart(spec, columns, rows);
    if (expected instanceof RegExp) expect(result).toMatch(expected);
    else expect(result).toBe(expected);
  });

  it('refuses to load outside data', async () => {
    const spec = { layer: [{ data: { url: 'https://example.invalid/data.json' }, mark: 'point' }, { mark: 'bar' }] };
    expect(await validateChart(spec, columns, rows)).toContain(BLOCKED);
  });
});

/** Draws a bar chart under the given page and element colour tokens, hands it to `check`, then cleans up. */
async function withBarChart(
  page: Record<string, string>,
  own: Record<string, string>,
  check: (chart: ChartHandle, element: HTMLElement) => Promise<void>,
): Promise<void> {
  for (const [name, value] of Object.entries(page)) document.documentElement.style.setProperty(name, value);
  const element = document.createElement('div');
  for (const [name, value] of Object.entries(own)) element.style.setProperty(name, value);
  document.body.append(element);
  const spec = {
    mark: 'bar',
    encoding: { x: { field: 'region', type: 'nominal' }, y: { field: 'total', type: 'quantitative' } },
  };
  const chart = await renderChart(element, spec, columns, rows, 200, false);
  try {
    await check(chart, element);
  } finally {
    chart.finalize();
    element.remove();
    for (const name of Object.keys(page)) document.documentElement.style.removeProperty(name);
  }
}

describe('saved charts', () => {
  it('are written on the theme background, while the drawn chart keeps none', async () => {
    await withBarChart({ '--bg1': '#fdf6e3' }, {}, async (chart, element) => {
      expect(await chart.toSvg()).toMatch(/<rect[^>]*fill="#fdf6e3"/);
      expect(element.innerHTML).not.toContain('#fdf6e3');
    });
  });

  it("take the colours of the element they are drawn in, not the page's", async () => {
    const page = { '--bg1': '#000001', '--fg2': '#000002' };
    await withBarChart(page, { '--bg1': '#fffff1', '--fg2': '#fffff2' }, async (chart) => {
      const svg = await chart.toSvg();
      expect(svg).toContain('#fffff1');
      expect(svg).toContain('#fffff2');
      expect(svg).not.toMatch(/#00000[12]/);
    });
  });
});

describe('charts from the assistant', () => {
  const x = { field: 'region', type: 'nominal' };
  const y = { field: 'total', type: 'quantitative' };
  it.each([
    [
      'nested layers with data URLs',
      {
        layer: [
          { mark: 'bar', encoding: { x, y } },
          { layer: [{ data: { url: 'https://example.invalid/d.json' }, mark: 'point' }] },
        ],
      },
    ],
    [
      'a data URL in a data: address',
      {
        layer: [
          { mark: 'bar', encoding: { x, y } },
          { data: { url: 'data:application/json,[{"region":"https://example.invalid"}]' }, mark: 'point' },
        ],
      },
    ],
    ['an image mark', { mark: 'image', encoding: { x, url: { value: 'https://example.invalid/x.png' } }, width: 100 }],
    ['an image mark reading its address from a field', { mark: 'image', encoding: { x, url: { field: 'region' } } }],
    ['an href encoding', { mark: 'bar', encoding: { x, y, href: { value: 'https://example.invalid/go' } } }],
  ])('%s loads nothing and links nowhere', async (_name, spec) => {
    const element = document.createElement('div');
    document.body.append(element);
    const outside = [['https://example.invalid/r', '1']];
    try {
      const chart = await renderChart(element, spec, columns, outside, 200, false).catch(() => null);
      const svg = chart === null ? '' : await chart.toSvg();
      for (const markup of [element.innerHTML, svg]) {
        expect(markup).not.toMatch(/href="[^"]+"/);
        expect(markup).not.toMatch(/<a\b|<foreignObject/);
      }
      chart?.finalize();
    } finally {
      element.remove();
    }
  });
});
