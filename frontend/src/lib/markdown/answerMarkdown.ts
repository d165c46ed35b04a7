// The assistant's Markdown as HTML for the page. The model's text is never
// trusted as markup: raw HTML is escaped, only http(s) links become anchors,
// and the result passes a sanitizer with fixed allow-lists.

import DOMPurify from 'dompurify';
import { Marked, type Tokens } from 'marked';

export interface CodeBlock {
  lang: string;
  text: string;
}

export interface RenderedAnswer {
  html: string;
  codes: CodeBlock[];
}

const kSqlLanguages = new Set(['sql', 'pgsql', 'postgresql', 'postgres', 'mysql', 'tsql', 'sqlite', 'plsql']);

export const kAnswerTags = [
  'p',
  'br',
  'hr',
  'strong',
  'b',
  'em',
  'i',
  'del',
  's',
  'code',
  'pre',
  'blockquote',
  'ul',
  'ol',
  'li',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'table',
  'thead',
  'tbody',
  'tr',
  'th',
  'td',
  'a',
  'div',
  'span',
  'button',
];

const kAnswerAttributes = [
  'href',
  'title',
  'rel',
  'class',
  'type',
  'align',
  'start',
  'data-code-copy',
  'data-code-open',
  'data-code-insert',
  'data-diagram',
  'data-diagram-open',
];

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/** The URL when `target` is an absolute http or https address with a host, else null. */
export function webUrl(target: string): URL | null {
  let url: URL;
  try {
    url = new URL(target.trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  return url.hostname === '' ? null : url;
}

function firstWord(info: string | undefined): string {
  return ((info ?? '').trim().split(/\s+/)[0] ?? '').toLowerCase();
}

function codeBar(label: string, buttons: string): string {
  return (
    `<div class="md-code-bar"><span class="md-code-lang">${escapeHtml(label)}</span>` +
    `<span class="md-code-actions">${buttons}</span></div>`
  );
}

function renderCode(token: Tokens.Code, codes: CodeBlock[], sqlActions: boolean, firstCode: number): string {
  const lang = firstWord(token.lang);
  const index = firstCode + codes.length;
  codes.push({ lang, text: token.text });
  const body = `<pre><code>${escapeHtml(token.text)}</code></pre>`;
  const copy = `<button type="button" class="md-code-btn" data-code-copy="${index}">Copy</button>`;
  if (lang === 'mermaid') {
    const expand =
      `<button type="button" class="md-code-btn" title="Open the diagram full screen" ` +
      `data-diagram-open="${index}">Expand</button>`;
    return (
      `<div class="md-code md-diagram-block">${codeBar('diagram', copy + expand)}` +
      `<div class="md-diagram" data-diagram="${index}">${body}</div></div>`
    );
  }
  let buttons = copy;
  if (sqlActions && kSqlLanguages.has(lang)) {
    buttons +=
      `<button type="button" class="md-code-btn" title="Insert at the cursor of this connection's query tab" ` +
      `data-code-insert="${index}">Insert</button>` +
      `<button type="button" class="md-code-btn" data-code-open="${index}">Open in editor</button>`;
  }
  return `<div class="md-code">${codeBar(lang || 'code', buttons)}${body}</div>`;
}

/** Sanitizes rendered HTML with the given tag and attribute lists, never keeping other data attributes. */
export function sanitizeHtml(html: string, tags: readonly string[], attributes: readonly string[]): string {
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS: [...tags],
    ALLOWED_ATTR: [...attributes],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  });
}

/**
 * `firstCode` numbers the code buttons from there, for a piece of a longer answer; `codes` stays the piece's own.
 */
export function renderAnswerMarkdown(
  text: string,
  options: { sqlActions?: boolean; firstCode?: number } = {},
): RenderedAnswer {
  const sqlActions = options.sqlActions ?? true;
  const firstCode = options.firstCode ?? 0;
  const codes: CodeBlock[] = [];
  const marked = new Marked({
    gfm: true,
    breaks: false,
    renderer: {
      code: (token: Tokens.Code) => renderCode(token, codes, sqlActions, firstCode),
      html: (token: Tokens.HTML | Tokens.Tag) => escapeHtml(token.text),
      link(token: Tokens.Link) {
        const inner = this.parser.parseInline(token.tokens);
        const url = webUrl(token.href);
        if (url === null) return inner;
        const href = escapeHtml(url.href);
        return (
          `<a href="${href}" title="${href}" rel="noopener noreferrer">${inner}</a>` +
          ` <span class="md-link-host">(${escapeHtml(url.host)})</span>`
        );
      },
    },
  });
  const raw = marked.parse(text, { async: false });
  return { html: sanitizeHtml(raw, kAnswerTags, kAnswerAttributes), codes };
}

// A line that may carry a blank line's block on (a list item, indented or lazy text), opens a block that can span
// blank lines (HTML), or defines a link for the whole text: the answer is not cut before it, or not at all.
const kContinues = /^(?:\s|[-+*] |[-+*]$|\d{1,9}[.)](?: |$))/;
const kWholeText = /^[ >]*<|\]:/m;
const kFence = /^ {0,3}(`{3,}|~{3,})/;

/**
 * The answer cut at blank lines into pieces whose Markdown renders alone as it does in the whole text, so a streaming
 * answer renders again only its last piece. Each piece keeps its blank lines; one piece when no cut is safe.
 */
export function answerPieces(text: string): string[] {
  if (kWholeText.test(text)) return [text];
  const pieces: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let blank = false;
  let at = 0;
  while (at < text.length) {
    const end = text.indexOf('\n', at);
    const next = end < 0 ? text.length : end + 1;
    const line = text.slice(at, end < 0 ? text.length : end);
    if (fence !== null) {
      const close = kFence.exec(line);
      if (close !== null && close[1]!.startsWith(fence) && line.trim() === close[1]) fence = null;
    } else if (line.trim() === '') {
      blank = true;
    } else {
      if (blank && at > start && !kContinues.test(line)) {
        pieces.push(text.slice(start, at));
        start = at;
      }
      blank = false;
      const open = kFence.exec(line);
      if (open !== null && !(open[1]![0] === '`' && line.slice(open[0].length).includes('`'))) fence = open[1]!;
    }
    at = next;
  }
  if (start < text.length || pieces.length === 0) pieces.push(text.slice(start));
  return pieces;
}
