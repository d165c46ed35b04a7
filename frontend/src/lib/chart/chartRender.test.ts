import { describe, expect, it } from 'vitest';
import { BLOCKED, renderChart, validateChart } from './chartRender';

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

describe('saved charts', () => {
  it('are written on the theme background, while the drawn chart keeps none', async () => {
    document.documentElement.style.setProperty('--bg1', '#fdf6e3');
    const element = document.createElement('div');
    document.body.append(element);
    const spec = {
      mark: 'bar',
      encoding: { x: { field: 'region', type: 'nominal' }, y: { field: 'total', type: 'quantitative' } },
    };
    const chart = await renderChart(element, spec, columns, rows, 200, false);
    try {
      expect(await chart.toSvg()).toMatch(/<rect[^>]*fill="#fdf6e3"/);
      expect(element.innerHTML).not.toContain('#fdf6e3');
    } finally {
      chart.finalize();
      element.remove();
      document.documentElement.style.removeProperty('--bg1');
    }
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

describe('a chart drawn inside an element of another theme', () => {
  it("takes that element's colours, not the page's", async () => {
    document.documentElement.style.setProperty('--bg1', '#000001');
    document.documentElement.style.setProperty('--fg2', '#000002');
    const element = document.createElement('div');
    element.style.setProperty('--bg1', '#fffff1');
    element.style.setProperty('--fg2', '#fffff2');
    document.body.append(element);
    const spec = {
      mark: 'bar',
      encoding: { x: { field: 'region', type: 'nominal' }, y: { field: 'total', type: 'quantitative' } },
    };
    const chart = await renderChart(element, spec, columns, rows, 200, false);
    try {
      const svg = await chart.toSvg();
      expect(svg).toContain('#fffff1');
      expect(svg).toContain('#fffff2');
      expect(svg).not.toMatch(/#00000[12]/);
    } finally {
      chart.finalize();
      element.remove();
      document.documentElement.style.removeProperty('--bg1');
      document.documentElement.style.removeProperty('--fg2');
    }
  });
});
