import { describe, expect, it } from 'vitest';
import { answerPieces, renderAnswerMarkdown } from './answerMarkdown';

function parsed(html: string): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = html;
  return root;
}

/** Everything in the rendered answer that could run, load or navigate. */
function liveParts(root: HTMLElement): string[] {
  const found: string[] = [];
  for (const element of root.querySelectorAll('*')) {
    const tag = element.tagName.toLowerCase();
    if (['img', 'script', 'iframe', 'svg', 'style', 'form', 'input', 'object', 'embed', 'video'].includes(tag)) {
      found.push(`<${tag}>`);
    }
    for (const attribute of element.getAttributeNames()) {
      if (attribute.startsWith('on') || attribute === 'src' || attribute === 'style') found.push(attribute);
    }
    const href = element.getAttribute('href');
    if (href !== null && !/^https?:\/\//i.test(href)) found.push(`href ${href}`);
  }
  return found;
}

describe('renderAnswerMarkdown makes hostile answers inert', () => {
  it.each([
    ['a raw image with onerror', '<img src=x onerror="alert(1)">', '<img src=x onerror="alert(1)">'],
    ['a script tag', 'before <script>alert(1)</script> after', '<script>alert(1)</script>'],
    ['a script block', '<script>\nalert(1)\n</script>', 'alert(1)'],
    ['a javascript: link', '[click](javascript:alert(1))', 'click'],
    ['a data: link', '[open](data:text/html;base64,PHNjcmlwdD4=)', 'open'],
    ['a relative link', '[up](../../etc/passwd)', 'up'],
    ['a Markdown image', '![cat](https://example.com/cat.png)', ''],
    ['an svg with onload', '<svg onload=alert(1)><circle r=4 /></svg>', '<svg onload=alert(1)>'],
    ['an iframe', '<iframe src="https://example.com"></iframe>', '<iframe src="https://example.com">'],
    ['a style attribute', '<p style="background:url(https://example.com/x)">hi</p>', 'hi'],
    ['an autolinked javascript: address', '<javascript:alert(1)>', 'javascript:alert(1)'],
    ['html inside a table cell', '| a |\n|---|\n| <img src=x onerror=alert(1)> |', '<img src=x onerror=alert(1)>'],
  ])('%s', (_name, text, visible) => {
    const root = parsed(renderAnswerMarkdown(text).html);
    expect(liveParts(root)).toEqual([]);
    expect(root.textContent).toContain(visible);
  });

  it('keeps a quoted link title from breaking out of its attribute', () => {
    const root = parsed(renderAnswerMarkdown('[docs](https://example.com/a "x\\" onmouseover=\\"alert(1)")').html);
    const link = root.querySelector('a');
    expect(liveParts(root)).toEqual([]);
    expect(link?.getAttribute('title')).toBe('https://example.com/a');
    expect(link?.getAttributeNames().sort()).toEqual(['href', 'rel', 'title']);
  });
});

describe('renderAnswerMarkdown', () => {
  it('turns only absolute http and https targets into links, with their host after them', () => {
    const root = parsed(
      renderAnswerMarkdown('See [the guide](HTTPS://Example.com/Guide?x=1) and <https://b.org>.').html,
    );
    const links = [...root.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('rel')]);
    expect(links).toEqual([
      ['https://example.com/Guide?x=1', 'noopener noreferrer'],
      ['https://b.org/', 'noopener noreferrer'],
    ]);
    expect(root.textContent?.trim()).toBe('See the guide (example.com) and https://b.org (b.org).');
  });

  it.each([
    ['sql', true, ['Copy', 'Insert', 'Open in editor'], 'sql'],
    ['PostgreSQL extra words', true, ['Copy', 'Insert', 'Open in editor'], 'postgresql'],
    ['sql', false, ['Copy'], 'sql'],
    ['python', true, ['Copy'], 'python'],
    ['', true, ['Copy'], 'code'],
    ['mermaid', true, ['Copy', 'Expand'], 'diagram'],
  ])('a fence with info "%s" (SQL actions %s) has the buttons %j', (info, sqlActions, buttons, label) => {
    const text = `\`\`\`${info}\nSELECT 1 < 2;\n\`\`\``;
    const rendered = renderAnswerMarkdown(text, { sqlActions });
    const root = parsed(rendered.html);
    expect([...root.querySelectorAll('button')].map((button) => button.textContent)).toEqual(buttons);
    expect(root.querySelector('.md-code-lang')?.textContent).toBe(label);
    expect(root.querySelector('pre')?.textContent).toBe('SELECT 1 < 2;');
    expect(rendered.codes).toEqual([{ lang: (info.split(' ')[0] ?? '').toLowerCase(), text: 'SELECT 1 < 2;' }]);
  });

  it('numbers code blocks in order and points each button and diagram body at its block', () => {
    const rendered = renderAnswerMarkdown('```sql\nA\n```\n\ntext\n\n```mermaid\nB\n```\n\n```\nC\n```');
    const root = parsed(rendered.html);
    expect(rendered.codes.map((code) => code.text)).toEqual(['A', 'B', 'C']);
    expect(root.querySelector('[data-code-open]')?.getAttribute('data-code-open')).toBe('0');
    expect(root.querySelector('[data-diagram]')?.getAttribute('data-diagram')).toBe('1');
    expect(root.querySelector('[data-diagram-open]')?.getAttribute('data-diagram-open')).toBe('1');
    expect([...root.querySelectorAll('[data-code-copy]')].map((b) => b.getAttribute('data-code-copy'))).toEqual([
      '0',
      '1',
      '2',
    ]);
  });

  it('keeps tables, lists, quotes and emphasis', () => {
    const root = parsed(
      renderAnswerMarkdown('# T\n\n> q\n\n1. **a**\n2. ~~b~~\n\n| x | y |\n|:-|-:|\n| 1 | 2 |\n\n---').html,
    );
    expect([...root.children].map((child) => child.tagName.toLowerCase())).toEqual([
      'h1',
      'blockquote',
      'ol',
      'table',
      'hr',
    ]);
    expect(root.querySelector('td:last-child')?.getAttribute('align')).toBe('right');
  });
});

describe('answerPieces', () => {
  // Each text must render piece by piece exactly as it renders whole, code numbers included.
  it.each<[string, string, number]>([
    ['paragraphs', 'One.\n\nTwo.\n\n\nThree', 3],
    ['a tight list, then a paragraph', '- a\n- b\n\nAfter', 2],
    ['a loose list stays one piece', '- a\n\n- b\n\n* c\n\nAfter', 2],
    ['a loose numbered list', '1. a\n\n2) b\n\n10. c', 1],
    ["an item's indented continuation", '- a\n\n  more of a\n\nNext', 2],
    ['code blocks and their numbers', 'Intro\n\n```sql\nA\n\nB\n```\n\n```mermaid\nC\n```\n\nEnd', 4],
    ['a fence closed only by its own kind', '~~~\na\n\n```\n\nb\n~~~\n\nc', 2],
    ['a fence never closed', 'x\n\n````\na\n\nb\n```\n\nc', 2],
    ['an indented code block', '    a\n\n    b\n\nc', 2],
    ['a link defined later', 'See [x].\n\nMore.\n\n[x]: https://example.com', 1],
    ['an HTML block over blank lines', 'a\n\n<pre>\n\nhi\n\n</pre>', 1],
    ['quotes', '> a\n\n> b\n\nc', 3],
    ['a heading, a table, a rule', '# T\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n---\n\nEnd', 4],
    ['an underlined heading', 'Title\n===\n\nText', 2],
    ['Windows line ends', 'One\r\n\r\nTwo\r\n', 2],
    ['nothing', '', 1],
  ])('%s', (_name, text, count) => {
    const pieces = answerPieces(text);
    expect(pieces.join('')).toBe(text);
    expect(pieces.length).toBe(count);
    const whole = renderAnswerMarkdown(text);
    let html = '';
    const codes = [];
    for (const piece of pieces) {
      const rendered = renderAnswerMarkdown(piece, { firstCode: codes.length });
      html += rendered.html;
      codes.push(...rendered.codes);
    }
    expect(html).toBe(whole.html);
    expect(codes).toEqual(whole.codes);
  });
});
