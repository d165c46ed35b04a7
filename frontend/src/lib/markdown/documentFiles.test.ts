import { describe, expect, it } from 'vitest';
import type { DiagramResult } from './diagrams';
import { documentHtml, documentMarkdown, kDocumentPagePolicy } from './documentFiles';

describe('documentMarkdown', () => {
  it.each([
    ['adds the title', 'Design', '\n  Some text.\n\n', '# Design\n\nSome text.\n'],
    ['keeps a title of its own', 'Design', '\n# Own title\n\nText', '# Own title\n\nText\n'],
    ['a level-two heading is not a title', 'Design', '## Part\n', '# Design\n\n## Part\n'],
    ['a hash without a space is not a heading', 'Design', '#tag', '# Design\n\n#tag\n'],
  ])('%s', (_name, title, markdown, expected) => {
    expect(documentMarkdown(title, markdown)).toBe(expected);
  });
});

describe('documentHtml', () => {
  const draw = async (code: string): Promise<DiagramResult> =>
    code.startsWith('BAD') ? { error: 'bad' } : { svg: `<svg viewBox="0 0 1 1"><text>${code.trim()}</text></svg>` };

  async function page(title: string, markdown: string): Promise<Document> {
    return new DOMParser().parseFromString(await documentHtml(title, markdown, draw), 'text/html');
  }

  it('is a standalone page under the document policy', async () => {
    const doc = await page('A <b>"title"</b>', 'Text');
    expect(doc.documentElement.lang).toBe('en');
    expect(doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content')).toBe(
      kDocumentPagePolicy,
    );
    expect(doc.title).toBe('A <b>"title"</b>');
    expect(doc.querySelector('main h1')?.textContent).toBe('A <b>"title"</b>');
    expect(doc.querySelectorAll('script, link, img, b').length).toBe(0);
  });

  it('draws the diagrams that draw, keeps the code of those that fail, and drops every button', async () => {
    const doc = await page('T', '# Own\n\n```mermaid\nA\n```\n\n```mermaid\nBAD\n```\n\n```sql\nSELECT 1\n```');
    const diagrams = [...doc.querySelectorAll('.md-diagram')];
    expect(diagrams.map((element) => element.querySelector('svg')?.textContent ?? null)).toEqual(['A', null]);
    expect(diagrams[1]?.textContent).toBe('BAD');
    expect(doc.querySelectorAll('button').length).toBe(0);
    expect([...doc.querySelectorAll('main h1')].map((h) => h.textContent)).toEqual(['Own']);
  });
});
