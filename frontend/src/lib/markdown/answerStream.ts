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

// A piece that is one run without white space, longer than any line: WebKit lays out such a run under
// overflow-wrap: anywhere far dearer than under word-break: break-all, and the two break a lone word alike, at the
// end of each line. Shorter runs and prose keep whole words.
export const kLongRunChars = 1024;
const kAnySpace = /\s/u;

/** Whether `piece` (one block of an answer's text) is a single run of kLongRunChars characters or more. */
export function breaksAnywhere(piece: string): boolean {
  if (piece.length < kLongRunChars) return false;
  const run = piece.trimEnd();
  return run.length >= kLongRunChars && !kAnySpace.test(run);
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
// kerning of one pair). The page's HTML is the same either way. Nodes of about a line (64, not 256) laid a long word
// out in about half the time.
export const kTextNodeChars = 64;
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

// Where `text` may be cut so that its first part holds about `size` characters: after the last white space within
// them, else at the first place past them after white space or, in a word of kTextNodeChars letters or more, between
// two cuttable letters; 0 when nowhere.
function nodeCut(text: string, size: number): number {
  if (text.length <= size) return 0;
  const space = afterLastSpace(text.slice(0, size));
  if (space > 0) return space;
  for (let index = Math.max(size, 1); index < text.length; index += 1) {
    if (kSpace.test(text.charAt(index))) return index + 1;
    const longWord = index >= kTextNodeChars && !kSpace.test(text.slice(index - kTextNodeChars, index));
    if (longWord && cuttableBetween(text.charAt(index - 1), text.charAt(index))) return index;
  }
  return 0;
}

// `text` as new nodes after `node`, of about kTextNodeChars each: one render's text (most of a long word) in one node
// was laid out whole again at every later append.
function newNodes(node: Text, text: string): void {
  const nodes: string[] = [];
  let rest = text;
  for (let cut = nodeCut(rest, kTextNodeChars); cut > 0; cut = nodeCut(rest, kTextNodeChars)) {
    nodes.push(rest.slice(0, cut));
    rest = rest.slice(cut);
  }
  nodes.push(rest);
  node.after(...nodes);
}

// Appends `text` to `node` up to the first cut after `room` characters, the rest as new nodes.
function appendUpTo(node: Text, text: string, room: number): void {
  const cut = nodeCut(text, room);
  node.appendData(cut === 0 ? text : text.slice(0, cut));
  if (cut > 0) newNodes(node, text.slice(cut));
}

/** Appends `added` to the text node `last`, the end of a paragraph, or to new nodes after it once `last` is long. */
export function appendToText(last: Text, added: string): void {
  if (added === '') return;
  if (last.length < kTextNodeChars) {
    appendUpTo(last, added, kTextNodeChars - last.length);
    return;
  }
  const space = added.search(kSpace);
  if (space >= 0) {
    last.appendData(added.slice(0, space + 1));
    if (space + 1 < added.length) newNodes(last, added.slice(space + 1));
    return;
  }
  const data = last.data;
  const before = data.charAt(data.length - 1);
  const wordGoesOn = !kSpace.test(before);
  const longWord = wordGoesOn && !kSpace.test(data.slice(-kTextNodeChars));
  if (!wordGoesOn || (longWord && cuttableBetween(before, added.charAt(0)))) newNodes(last, added);
  else appendUpTo(last, added, kTextNodeChars);
}

// A streaming answer is rendered again at most every kRenderMs; when a render costs more, the next waits twice that
// cost (up to kSlowestRenderMs), so that rendering a long piece takes at most about half the page's time. Once a
// frame: the text grows once a frame, and each frame then lays out a frame's worth of new text, not a burst of it.
export const kRenderMs = 16;
const kSlowestRenderMs = 1000;

/** Milliseconds to wait at `now` before rendering again, after a render at `renderedAt` that cost `costMs`. */
export function renderDelay(now: number, renderedAt: number, costMs: number): number {
  const spacing = Math.min(kSlowestRenderMs, Math.max(kRenderMs, 2 * costMs));
  return Math.max(0, renderedAt + spacing - now);
}

// A burst of text is shown a step at a time: the page lays new text out in the task that shows it, and a long word
// took 3 to 8 ms a kilobyte there; a step of 12 KB held the page for up to 130 ms. The first step is small, and each
// next one is sized by what the last cost, to take about kRevealBudgetMs (prose lays out far cheaper than a word).
// The frame that paints a step often follows it with no task between (15 to 20 ms). A step once cost up to twice what
// the last one foretold, while a long word wrapped by overflow-wrap (12 ms kept the two under 50); broken anywhere
// (breaksAnywhere) it costs about what was foretold, and steps of 24 ms show a 100 KB word some 150 ms sooner.
export const kRevealChars = 4 * 1024;
export const kMinRevealChars = 1024;
export const kMaxRevealChars = 64 * 1024;
export const kRevealBudgetMs = 24;

/** What to show after `shown` of `text`: up to `step` more of it when it only grew, else all of it. */
export function revealedText(shown: string, text: string, step = kRevealChars): string {
  if (text.length - shown.length <= step || !text.startsWith(shown)) return text;
  let end = shown.length + step;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

/** The step after showing `added` more characters at a cost (render and layout) of `costMs`; `step` was the last. */
export function nextRevealStep(step: number, added: number, costMs: number): number {
  // A small step says little of the cost per character.
  if (added < kMinRevealChars) return step;
  const fitting = costMs > 0 ? Math.floor((kRevealBudgetMs * added) / costMs) : kMaxRevealChars;
  return Math.min(kMaxRevealChars, Math.max(kMinRevealChars, fitting));
}
