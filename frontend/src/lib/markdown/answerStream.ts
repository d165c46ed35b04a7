// What lets a streaming answer keep up with its deltas: a paragraph of plain text needs no Markdown pass, a piece
// whose HTML only grew at its end gets the new text appended instead of being parsed and laid out again (into text
// nodes of bounded length), and the growing piece is rendered no more often than its last render's cost allows.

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

// The page lays out a changed text node whole, and a long word in one node took most of a second to lay out again
// at every append: text appended to a long node goes into a new one after it. Cuts fall after white space where
// there is some; inside a word only between letters that do not join or combine (a cut there costs at most the
// kerning of one pair). The page's HTML is the same either way.
export const kTextNodeChars = 256;
const kSpace = /\s/u;
// Letters and digits before the Hebrew block: no script there joins its letters, and marks are not letters.
const kCuttable = /^[\p{L}\p{N}]$/u;
const kJoiningScripts = 0x0590;

function cuttableBetween(before: string, after: string): boolean {
  const cuttable = (char: string) => kCuttable.test(char) && char.codePointAt(0)! < kJoiningScripts;
  return cuttable(before) && cuttable(after);
}

// The index after the last white space in `text`; 0 when it has none.
function afterLastSpace(text: string): number {
  for (let index = text.length - 1; index >= 0; index -= 1) if (kSpace.test(text.charAt(index))) return index + 1;
  return 0;
}

/** Appends `added` to the text node `last`, the end of a paragraph, or to a new node after it once `last` is long. */
export function appendToText(last: Text, added: string): void {
  if (last.length < kTextNodeChars || added === '') {
    last.appendData(added);
    return;
  }
  const cut = afterLastSpace(added);
  if (cut > 0) {
    last.appendData(added.slice(0, cut));
    if (cut < added.length) last.after(added.slice(cut));
    return;
  }
  const data = last.data;
  const before = data.charAt(data.length - 1);
  const wordGoesOn = !kSpace.test(before);
  const longWord = wordGoesOn && !kSpace.test(data.slice(-kTextNodeChars));
  if (!wordGoesOn || (longWord && cuttableBetween(before, added.charAt(0)))) last.after(added);
  else last.appendData(added);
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
