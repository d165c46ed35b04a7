import { describe, expect, it } from 'vitest';
import { renderAnswerMarkdown } from './answerMarkdown';
import {
  breaksAnywhere,
  kLongRunChars,
  appendToText,
  appendedText,
  kRenderMs,
  kMaxRevealChars,
  kMinRevealChars,
  kRevealBudgetMs,
  kRevealChars,
  kTextNodeChars,
  nextRevealStep,
  plainParagraphHtml,
  renderDelay,
  revealedText,
} from './answerStream';

// Thousands of renders against the Markdown pass: work for the processor, which a busy machine gives out slowly.
describe('plainParagraphHtml', { timeout: 60_000 }, () => {
  it.each([
    ['letters', 'Hello'],
    ['words with trailing spaces', 'Hello there  '],
    ['punctuation', 'Fine, thanks. Why? Because: it works; (mostly)!'],
    ['letters and digits of other scripts', 'Größe 12 Жук 中文'],
    ['a finished paragraph', 'Done.\n\n'],
  ])('%s renders as the Markdown pass renders it', (_name, text) => {
    expect(plainParagraphHtml(text)).toBe(renderAnswerMarkdown(text).html);
  });

  it.each([
    ['a digit first (a list when a dot follows)', '1. one'],
    ['an indented start (code)', '    code'],
    ['a heading', '# Title'],
    ['emphasis', 'a *b* c'],
    ['a web address that becomes a link', 'see www.example.com now'],
    ['two lines (a break or a heading underline)', 'a  \nb'],
    ['a quote sign the renderer escapes', 'say "hi"'],
    ['markup', 'a <b> c'],
    ['nothing', ''],
  ])('leaves %s to the Markdown pass', (_name, text) => {
    expect(plainParagraphHtml(text)).toBeNull();
  });

  it('agrees with the Markdown pass on mixed texts', () => {
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const alphabet = ['a', 'B', 'é', '7', ' ', '  ', ',', '.', ';', ':', '?', '!', '(', ')', 'www.', '_', '*', '\n'];
    let checked = 0;
    for (let round = 0; round < 2000; round += 1) {
      let text = 'a';
      for (let length = Math.floor(random() * 12); length > 0; length -= 1) {
        text += alphabet[Math.floor(random() * alphabet.length)];
      }
      const plain = plainParagraphHtml(text);
      if (plain === null) continue;
      expect(plain, JSON.stringify(text)).toBe(renderAnswerMarkdown(text).html);
      checked += 1;
    }
    expect(checked).toBeGreaterThan(100);
  });
});

function parsed(html: string): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = html;
  return root;
}

describe('breaksAnywhere', () => {
  const word = 'x'.repeat(kLongRunChars);
  it.each([
    ['one long run', word, true],
    ['one long run ending its paragraph', `${word}\n\n`, true],
    ['a long run of digits and signs', '9+/'.repeat(kLongRunChars), true],
    ['a run one short of long', word.slice(1), false],
    ['a long run after a word', `see ${word}`, false],
    ['a long run split by a line break', `${word}\n${word}`, false],
    ['a no-break space inside', `${word}\u00a0${word}`, false],
    ['prose', 'a few words. '.repeat(kLongRunChars), false],
    ['nothing', '', false],
  ])('%s', (_name, piece, anywhere) => {
    expect(breaksAnywhere(piece)).toBe(anywhere);
  });
});

describe('appendedText', () => {
  it.each<[string, string, string, string | null]>([
    ['text added to a paragraph', '<p>abc</p>\n', '<p>abc def</p>\n', ' def'],
    [
      'text added after earlier blocks',
      '<h1>T</h1>\n<p>a <em>b</em> c</p>\n',
      '<h1>T</h1>\n<p>a <em>b</em> cd</p>\n',
      'd',
    ],
    ['text after an entity', '<p>a &amp;</p>\n', '<p>a &amp; b</p>\n', ' b'],
    ['the same HTML', '<p>abc</p>\n', '<p>abc</p>\n', null],
    ['text after a tag (a node of its own)', '<p>a <em>b</em></p>\n', '<p>a <em>b</em> c</p>\n', null],
    ['markup added', '<p>abc</p>\n', '<p>abc <em>d</em></p>\n', null],
    ['an entity added', '<p>abc</p>\n', '<p>abc &amp;</p>\n', null],
    ['an earlier change', '<p>abc</p>\n', '<p>abd e</p>\n', null],
    ['a paragraph that became a heading', '<p>abc</p>\n', '<h2>abc</h2>\n', null],
    ['a new paragraph', '<p>abc</p>\n', '<p>abc</p>\n<p>d</p>\n', null],
    ['code, not a paragraph', '<pre><code>a</code></pre>\n', '<pre><code>ab</code></pre>\n', null],
  ])('%s', (_name, previous, next, expected) => {
    const added = appendedText(previous, next);
    expect(added).toBe(expected);
    if (added === null) return;
    // Appending to the page's nodes gives what parsing the new HTML gives.
    const page = parsed(previous);
    const last = page.lastElementChild!.lastChild as Text;
    last.appendData(added);
    expect(page.innerHTML).toBe(parsed(next).innerHTML);
  });
});

describe('appendToText', () => {
  const word = 'w'.repeat(kTextNodeChars);
  const words = `${'word '.repeat(Math.ceil(kTextNodeChars / 5))}go`;
  // 119 words after the first go on in nodes of as many words as fit in one.
  const perNode = Math.floor(kTextNodeChars / 5);
  const wordNodes = [
    ...Array.from({ length: Math.floor(119 / perNode) }, () => 'word '.repeat(perNode)),
    'word '.repeat(119 % perNode),
  ];
  it.each<[string, string, string, string[]]>([
    ['a short node grows', 'abc', 'def', ['abcdef']],
    ['nothing added', word, '', [word]],
    ['a long node takes the text up to its last space', words, 'ne ahead', [`${words}ne `, 'ahead']],
    ['a long node takes text that ends in a space', words, 'ne ', [`${words}ne `]],
    ['a word after a space starts a node', `${words} `, 'next', [`${words} `, 'next']],
    ['a short word goes on in its node', words, 'ing', [`${words}ing`]],
    ['a long word goes on in a new node', word, 'xyz', [word, 'xyz']],
    ['a long word of accented letters', 'é'.repeat(kTextNodeChars), 'ñ', ['é'.repeat(kTextNodeChars), 'ñ']],
    ['a combining mark stays with its letter', word, '\u0301x', [`${word}\u0301x`]],
    ['joining letters stay together', 'ب'.repeat(kTextNodeChars), 'ت', [`${'ب'.repeat(kTextNodeChars)}ت`]],
    ['a character outside the basic plane stays whole', `${word}\ud83d`, '\ude00', [`${word}\ud83d\ude00`]],
    ['a joiner keeps what follows', `${word}\u200d`, 'x', [`${word}\u200dx`]],
    ['a long word added to a short node goes on in nodes', 'abc', word.repeat(3), [`abc${word}`, word, word]],
    ['words added to a long node go on in nodes', words, 'word '.repeat(120), [`${words}word `, ...wordNodes]],
    ['a long joining word is not cut', 'abc', 'ب'.repeat(3 * kTextNodeChars), [`abc${'ب'.repeat(3 * kTextNodeChars)}`]],
  ])('%s', (_name, first, added, nodes) => {
    const paragraph = document.createElement('p');
    paragraph.append('lead ', document.createElement('em'), first);
    appendToText(paragraph.lastChild as Text, added);
    const texts = [...paragraph.childNodes].slice(2).map((node) => (node as Text).data);
    expect(texts).toEqual(nodes);
    expect(paragraph.textContent).toBe(`lead ${first}${added}`);
  });
});

describe('renderDelay', () => {
  it.each([
    ['renders at once when the last render is long past', 1000, 0, 10, 0],
    ['waits out the usual spacing after a cheap render', 110, 100, 2, kRenderMs - 10],
    ['waits twice the cost of a dear render', 400, 100, 300, 300],
    ['waits at most a second whatever the cost', 100, 100, 5000, 1000],
    ['renders at once before any render', 5, Number.NEGATIVE_INFINITY, 0, 0],
  ])('%s', (_name, now, renderedAt, costMs, expected) => {
    expect(renderDelay(now, renderedAt, costMs)).toBe(expected);
  });
});

describe('revealedText', () => {
  const burst = 'w'.repeat(3 * kRevealChars);
  const emoji = '\ud83d\ude00';
  it.each<[string, string, string, string]>([
    ['a small growth shows whole', 'abc', 'abcdef', 'abcdef'],
    ['a burst shows a step of it', 'abc', `abc${burst}`, `abc${'w'.repeat(kRevealChars)}`],
    ['a first burst too', '', burst, 'w'.repeat(kRevealChars)],
    ['a changed text shows whole', 'xyz', `abc${burst}`, `abc${burst}`],
    [
      'a step does not split a character outside the basic plane',
      '',
      `${'w'.repeat(kRevealChars - 1)}${emoji}${burst}`,
      'w'.repeat(kRevealChars - 1),
    ],
  ])('%s', (_name, shown, text, expected) => {
    expect(revealedText(shown, text)).toBe(expected);
  });
  it('shows a given step further', () => {
    expect(revealedText('abc', `abc${burst}`, 10)).toBe(`abc${'w'.repeat(10)}`);
  });
});

describe('nextRevealStep', () => {
  const step = 8 * 1024;
  it.each([
    ['a step that took the budget stays', step, kRevealBudgetMs, step],
    ['a step that took twice the budget halves', step, 2 * kRevealBudgetMs, step / 2],
    ['a cheap step grows', step, kRevealBudgetMs / 2, 2 * step],
    ['a dear step shrinks to the least', step, 1000, kMinRevealChars],
    ['a free step grows to the most', step, 0, kMaxRevealChars],
    ['a small step keeps the last', kMinRevealChars - 1, 1000, 5000],
  ])('%s', (_name, added, costMs, expected) => {
    expect(nextRevealStep(5000, added, costMs)).toBe(expected);
  });
});
