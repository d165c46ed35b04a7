// One-pass rewrites of SQL text that the statement checks read: comments removed,
// quoted text blanked, or both with every offset kept.

export interface TextOptions {
  /** "#" starts a line comment and "/*!" comments hold code (MySQL). */
  hashComments?: boolean;
  /** A backslash escapes the next character inside quotes, not inside backquotes (MySQL). */
  backslashEscapes?: boolean;
  /** "$$" and "$tag$" quote text (PostgreSQL), so a ";" inside a body is not a separator. */
  dollarQuotes?: boolean;
}

export type SegmentKind = 'code' | 'quoted' | 'comment';

/** A run of the text of one kind; quoted runs include their quotes. */
export interface Segment {
  kind: SegmentKind;
  from: number;
  to: number;
}

export function isWordChar(char: string | undefined): boolean {
  return char !== undefined && /[\p{L}\p{N}_$]/u.test(char);
}

const kDollarTag = /^\$(?:[A-Za-z_][A-Za-z0-9_]*)?\$/;

/** The dollar-quote tag starting at `index` ("$$" or "$tag$"), or null. */
export function dollarTagAt(text: string, index: number): string | null {
  if (text[index] !== '$' || isWordChar(text[index - 1])) return null;
  const match = kDollarTag.exec(text.slice(index, index + 66));
  return match ? match[0] : null;
}

function closingQuote(text: string, open: number, quote: string, options: TextOptions): number {
  const escapes = options.backslashEscapes === true && quote !== '`';
  for (let index = open + 1; index < text.length; index++) {
    const char = text[index];
    if (escapes && char === '\\') index++;
    else if (char === quote) return index + 1;
  }
  return text.length;
}

/**
 * Cuts the text into code, quoted and comment runs. A MySQL "/*!<digits>" marker
 * and its closing "*\/" are comment runs; what lies between is code.
 */
export function segments(text: string, options: TextOptions = {}): Segment[] {
  const found: Segment[] = [];
  let codeStart = 0;
  let inExecutable = false;
  const push = (kind: SegmentKind, from: number, to: number) => {
    if (codeStart < from) found.push({ kind: 'code', from: codeStart, to: from });
    found.push({ kind, from, to });
    codeStart = to;
  };
  let index = 0;
  while (index < text.length) {
    const char = text[index];
    const next = text[index + 1];
    if (char === "'" || char === '"' || char === '`') {
      const end = closingQuote(text, index, char, options);
      push('quoted', index, end);
      index = end;
    } else if ((char === '-' && next === '-') || (char === '#' && options.hashComments)) {
      const newline = text.indexOf('\n', index);
      const end = newline < 0 ? text.length : newline;
      push('comment', index, end);
      index = end;
    } else if (char === '/' && next === '*') {
      const executable = options.hashComments ? /^\/\*!\d*/.exec(text.slice(index, index + 12)) : null;
      if (executable) {
        push('comment', index, index + executable[0].length);
        index += executable[0].length;
        inExecutable = true;
        continue;
      }
      const close = text.indexOf('*/', index + 2);
      const end = close < 0 ? text.length : close + 2;
      push('comment', index, end);
      index = end;
    } else if (char === '*' && next === '/' && inExecutable) {
      push('comment', index, index + 2);
      index += 2;
      inExecutable = false;
    } else if (char === '$' && options.dollarQuotes && dollarTagAt(text, index) !== null) {
      const tag = dollarTagAt(text, index) as string;
      const close = text.indexOf(tag, index + tag.length);
      const end = close < 0 ? text.length : close + tag.length;
      push('quoted', index, end);
      index = end;
    } else {
      index++;
    }
  }
  if (codeStart < text.length) found.push({ kind: 'code', from: codeStart, to: text.length });
  return found;
}

function spaces(text: string, keepNewlines: boolean): string {
  return keepNewlines ? text.replace(/[^\n]/g, ' ') : ' '.repeat(text.length);
}

function blankQuoted(text: string): string {
  if (text.startsWith('$')) {
    const tag = /^\$[^$]*\$/.exec(text)?.[0] ?? '$';
    const closed = text.length >= tag.length * 2 && text.endsWith(tag);
    const inner = text.slice(tag.length, closed ? text.length - tag.length : text.length);
    return tag + ' '.repeat(inner.length) + (closed ? tag : '');
  }
  const quote = text[0] as string;
  const closed = text.length > 1 && text.endsWith(quote);
  return quote + ' '.repeat(text.length - (closed ? 2 : 1)) + (closed ? quote : '');
}

// A whole "/* … */" comment; the markers of MySQL's executable comments are not.
function isBlockComment(piece: string): boolean {
  return piece.startsWith('/*') && !/^\/\*!\d*$/.test(piece);
}

/** Comments removed: a line comment keeps its newline, a block comment becomes one space. */
export function stripComments(text: string, options: TextOptions = {}): string {
  let out = '';
  for (const segment of segments(text, options)) {
    const piece = text.slice(segment.from, segment.to);
    if (segment.kind !== 'comment') out += piece;
    else if (isBlockComment(piece)) out += ' ';
  }
  return out;
}

/** Quoted text blanked: the quotes stay, every character inside becomes a space. */
export function blankStrings(text: string, options: TextOptions = {}): string {
  let out = '';
  for (const segment of segments(text, options)) {
    const piece = text.slice(segment.from, segment.to);
    out += segment.kind === 'quoted' ? blankQuoted(piece) : piece;
  }
  return out;
}

/** Comments and quoted text blanked at once; every offset still matches the input. */
export function blankCommentsAndStrings(text: string, options: TextOptions = {}): string {
  let out = '';
  for (const segment of segments(text, options)) {
    const piece = text.slice(segment.from, segment.to);
    if (segment.kind === 'code') out += piece;
    else if (segment.kind === 'quoted') out += blankQuoted(piece);
    else out += spaces(piece, true);
  }
  return out;
}

/** Comments stripped, then quoted text blanked. */
export function cleanedText(text: string, options: TextOptions = {}): string {
  return blankStrings(stripComments(text, options), options);
}

/** A slice of `text` trimmed, with its offsets; null when it is blank. */
export function trimmedSlice(
  text: string,
  from: number,
  to: number,
): { from: number; to: number; text: string } | null {
  let start = from;
  let end = to;
  while (start < end && /\s/u.test(text[start] as string)) start++;
  while (end > start && /\s/u.test(text[end - 1] as string)) end--;
  return start < end ? { from: start, to: end, text: text.slice(start, end) } : null;
}

/**
 * Splits at each ";" that stands at parenthesis depth 0 outside quotes and
 * comments; answers the trimmed pieces of the input, blank ones dropped.
 */
export function splitAtSemicolons(text: string, options: TextOptions = {}): string[] {
  const blanked = blankCommentsAndStrings(text, options);
  const pieces: string[] = [];
  let depth = 0;
  let start = 0;
  const take = (end: number) => {
    if (blanked.slice(start, end).trim() !== '') {
      const piece = trimmedSlice(text, start, end);
      if (piece) pieces.push(piece.text);
    }
  };
  for (let index = 0; index < blanked.length; index++) {
    const char = blanked[index];
    if (char === '(') depth++;
    else if (char === ')') depth = Math.max(0, depth - 1);
    else if (char === ';' && depth === 0) {
      take(index);
      start = index + 1;
    }
  }
  take(blanked.length);
  return pieces;
}
