// What lets a streaming answer keep up with its deltas: a paragraph of plain text needs no Markdown pass, a piece
// whose HTML only grew at its end gets the new text appended instead of being parsed and laid out again, and the
// growing piece is rendered no more often than its last render's cost allows.

// Text that renders as itself in one paragraph: it starts with a letter (no block opens with one) and holds no
// character Markdown or HTML acts on; "www." would become a link. Blank lines may follow.
const kPlainParagraph = /^\p{L}[\p{L}\p{N} ,.;:?!()]*\n*$/u;
const kAutolink = /www\./i;

/** The rendered HTML of `text` when it is one paragraph of plain text, without a Markdown pass; else null. */
export function plainParagraphHtml(text: string): string | null {
  if (!kPlainParagraph.test(text) || kAutolink.test(text)) return null;
  return `<p>${text.replace(/\n+$/, '')}</p>\n`;
}

const kParagraphEnd = '</p>\n';
// Characters that would not stand for themselves in a text node when parsed as HTML.
const kNotText = /[<>&\r\0]/;

/**
 * The text to append to the last paragraph's text node when `next` is `previous` with text added at the end of its
 * last paragraph (so the page need not parse and lay out the whole piece again); null when it differs otherwise.
 */
export function appendedText(previous: string, next: string): string | null {
  if (!previous.endsWith(kParagraphEnd) || !next.endsWith(kParagraphEnd)) return null;
  const before = previous.length - kParagraphEnd.length;
  // After a tag, the added text would be a node of its own, not the end of the paragraph's last text.
  if (before === 0 || previous[before - 1] === '>' || next.length <= previous.length) return null;
  if (!next.startsWith(previous.slice(0, before))) return null;
  const added = next.slice(before, next.length - kParagraphEnd.length);
  return kNotText.test(added) ? null : added;
}

// A streaming answer is rendered again at most every kRenderMs; when a render costs more, the next waits twice that
// cost (up to kSlowestRenderMs), so that rendering a long piece takes at most about half the page's time.
export const kRenderMs = 100;
const kSlowestRenderMs = 1000;

/** Milliseconds to wait at `now` before rendering again, after a render at `renderedAt` that cost `costMs`. */
export function renderDelay(now: number, renderedAt: number, costMs: number): number {
  const spacing = Math.min(kSlowestRenderMs, Math.max(kRenderMs, 2 * costMs));
  return Math.max(0, renderedAt + spacing - now);
}
