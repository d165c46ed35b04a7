import { describe, expect, it } from 'vitest';
import { renderAnswerMarkdown } from './answerMarkdown';
import { safeMarkdown, safeText } from './safeMarkdown';

describe('safeText', () => {
  it.each([
    ['punctuation is escaped', 'a_b *c* [d](e) <f>', 'a\\_b \\*c\\* \\[d\\]\\(e\\) \\<f\\>'],
    [
      'line ends and tabs become single spaces',
      ' one\r\ntwo\u2028three\tfour\u000bfive\fsix  ',
      'one two three four five six',
    ],
    ['control characters go', 'a\u0000b\u0007c\u001fd\u007fe', 'abcde'],
    ['letters outside ASCII stay', 'Grüße — ok', 'Grüße — ok'],
  ])('%s', (_name, text, expected) => {
    expect(safeText(text)).toBe(expected);
  });
});

describe('safeMarkdown', () => {
  it.each([
    ['a heading with a link', '## See [docs](https://example.com/a/b)', '## See docs \\(example\\.com\\/a\\/b\\)'],
    ['a link to a site root', '[home](https://example.com/)', 'home \\(example\\.com\\)'],
    ['a bare address', 'at https://example.com/x today', 'at \\(example\\.com\\/x\\) today'],
    ['a javascript: link keeps its text only', '[click](javascript:alert(1))', 'click'],
    ['a relative link keeps its text only', '[up](../x)', 'up'],
    ['an image', '![a *cat*](https://example.com/cat.png)', '\\[image\\: a \\*cat\\*\\]'],
    ['raw HTML', 'x <img src=x onerror=alert(1)> y', 'x \\<img src\\=x onerror\\=alert\\(1\\)\\> y'],
    ['an HTML block', '<script>\nalert(1)\n</script>', '\\<script\\> alert\\(1\\) \\<\\/script\\>'],
    ['emphasis keeps its spaces', 'a **b** c *d* ~~e~~', 'a **b** c *d* ~~e~~'],
    ['a soft break joins the lines', 'one\ntwo', 'one two'],
    ['inline code with backticks', 'run `` a`b `` now', 'run `` a`b `` now'],
    ['empty inline code is dropped', 'a `  ` b', 'a b'],
    ['a code block loses its language', '```html\n<b>x</b>\n```', '```\n<b>x</b>\n```'],
    ['a code block holding a fence', '````\n```\nx\n```\n````', '````\n```\nx\n```\n````'],
    ['a quote', '> a\n>\n> b', '> a\n>\n> b'],
    ['a tight list', '* a\n* b\n  more', '- a\n- b more'],
    ['an ordered list from 7', '7. a\n8. b', '7. a\n8. b'],
    ['an ordered list from a huge number', '1234567. a', '1. a'],
    ['a loose list with a code block', '1. a\n\n   ```\n   x\n   ```\n\n2. b', '1. a\n\n   ```\n   x\n   ```\n\n2. b'],
    ['task boxes', '- [x] done\n- [ ] todo', '- \\[x\\] done\n- \\[ \\] todo'],
    ['a table', '| a | b |\n|:-:|--:|\n| 1 |   |', '| a | b |\n| :---: | ---: |\n| 1 |   |'],
    ['a rule', 'a\n\n***\n\nb', 'a\n\n---\n\nb'],
  ])('%s', (_name, text, expected) => {
    expect(safeMarkdown(text)).toBe(expected);
  });

  it.each([
    ['a link title with quotes', '[x](https://e.com "a\\" onclick=\\"b")'],
    ['a reference link', '[x][r]\n\n[r]: javascript:alert(1)'],
    ['an autolink', '<javascript:alert(1)>'],
    ['HTML in a table', '| a |\n|---|\n| <iframe src=https://e.com> |'],
    ['an image inside a link', '[![x](https://e.com/i.png)](https://e.com)'],
    ['entities', '&lt;script&gt; &#106;avascript:alert(1)'],
    ['nested quotes and lists', '> - <b>a</b>\n>   > [c](data:text/html,x)'],
  ])('%s exports nothing that renders as a link, image or HTML', (_name, text) => {
    const root = document.createElement('div');
    root.innerHTML = renderAnswerMarkdown(safeMarkdown(text)).html;
    expect(root.querySelectorAll('a, img, iframe, script').length).toBe(0);
  });

  it.each([
    // The blank lines inside the code of the list item would shrink.
    [
      'a rewrite that would change its code',
      '- a\n  ```\n  x\n\n\n  y\n  ```',
      '````text\n- a\n  ```\n  x\n\n\n  y\n  ```\n````',
    ],
  ])('falls back for %s', (_name, text, expected) => {
    expect(safeMarkdown(text)).toBe(expected);
  });
});
