// Splitting an editor's text into the statements that are sent one by one, and
// finding the statement under the cursor.

import { dollarTagAt, isWordChar, stripComments, trimmedSlice, type TextOptions } from './textPasses';

/** One statement: the trimmed text and the offsets of its first and last non-blank character (`to` exclusive). */
export interface StatementPiece {
  from: number;
  to: number;
  text: string;
}

export interface SplitOptions extends TextOptions {
  /** DELIMITER lines set the statement delimiter (MySQL). */
  delimiters?: boolean;
  /** A line holding only GO ends a batch (SQL Server). */
  goSeparator?: boolean;
  /** ";" ends a statement (all but SQL Server). */
  semicolons?: boolean;
}

export function splitOptionsFor(engine: string): SplitOptions {
  const mysql = engine === 'mysql';
  return {
    hashComments: mysql,
    backslashEscapes: mysql,
    delimiters: mysql,
    goSeparator: engine === 'mssql',
    semicolons: engine !== 'mssql',
  };
}

const kRoutineHeader =
  /^\s*create\s+(?:or\s+replace\s+)?(?:(?:temp|temporary)\s+)?(?:definer\s*=\s*\S+\s+)?(?:trigger|procedure|proc|function|event)\b/i;
const kGoLine = /^[ \t]*go(?:[ \t]+\d+)?[ \t]*\r?$/i;
const kDelimiterLine = /^[ \t]*delimiter[ \t]+(\S+)/i;
const kEndNotBlock = new Set(['if', 'loop', 'while', 'repeat']);
const kMaxWord = 64;

function lineAt(text: string, start: number): { line: string; next: number } {
  const newline = text.indexOf('\n', start);
  return newline < 0
    ? { line: text.slice(start), next: text.length }
    : { line: text.slice(start, newline), next: newline + 1 };
}

function nextWord(text: string, from: number): string {
  const match = /^\s*([\p{L}\p{N}_$]+)/u.exec(text.slice(from, from + 200));
  return match ? (match[1] as string).toLowerCase() : '';
}

class Splitter {
  readonly pieces: StatementPiece[] = [];
  private start = 0;
  private delimiter = ';';
  private depth = 0;
  private endedCase = false;

  constructor(
    private readonly text: string,
    private readonly options: SplitOptions,
  ) {}

  run(): StatementPiece[] {
    const { text } = this;
    let index = 0;
    while (index < text.length) index = this.step(index);
    this.finish(text.length, text.length);
    return this.pieces;
  }

  private finish(end: number, next: number): void {
    const slice = trimmedSlice(this.text, this.start, end);
    if (slice && stripComments(slice.text, this.options).trim() !== '') this.pieces.push(slice);
    this.start = next;
  }

  private quoteEnd(open: number, quote: string): number {
    const { text } = this;
    for (let index = open + 1; index < text.length; index++) {
      if (this.options.backslashEscapes && text[index] === '\\') index++;
      else if (text[index] === quote) return index + 1;
    }
    return text.length;
  }

  private lineStartStep(index: number): number | null {
    const { text, options } = this;
    const { line, next } = lineAt(text, index);
    if (options.goSeparator && kGoLine.test(line)) {
      this.finish(index, next);
      return next;
    }
    const delimiter = options.delimiters ? kDelimiterLine.exec(line) : null;
    if (delimiter && stripComments(text.slice(this.start, index), options).trim() === '') {
      this.delimiter = delimiter[1] as string;
      this.start = next;
      return next;
    }
    return null;
  }

  private word(index: number): number {
    const { text } = this;
    let end = index;
    while (end < text.length && end - index < kMaxWord && isWordChar(text[end])) end++;
    let word = text.slice(index, end);
    if (this.delimiter !== ';') {
      const cut = word.indexOf(this.delimiter);
      if (cut >= 0) word = word.slice(0, cut);
    }
    this.countBlock(word.toLowerCase(), index + word.length);
    return index + Math.max(1, word.length);
  }

  private countBlock(word: string, after: number): void {
    // "END CASE" closes the CASE block once: the CASE after it opens nothing.
    if (this.endedCase) {
      this.endedCase = false;
      if (word === 'case') return;
    }
    if (this.depth === 0) {
      if (word === 'begin' && kRoutineHeader.test(stripComments(this.text.slice(this.start, after), this.options))) {
        this.depth = 1;
      }
      return;
    }
    if (word === 'begin' || word === 'case') this.depth++;
    else if (word === 'end') {
      const following = nextWord(this.text, after);
      if (!kEndNotBlock.has(following)) this.depth--;
      this.endedCase = following === 'case';
    }
  }

  private step(index: number): number {
    const { text, options } = this;
    const char = text[index] as string;
    const next = text[index + 1];
    if (index === 0 || text[index - 1] === '\n') {
      const after = this.lineStartStep(index);
      if (after !== null) return after;
    }
    if (this.delimiter !== ';' && text.startsWith(this.delimiter, index)) {
      this.finish(index, index + this.delimiter.length);
      return index + this.delimiter.length;
    }
    if (char === "'" || char === '"' || char === '`') return this.quoteEnd(index, char);
    if ((char === '-' && next === '-') || (char === '#' && options.hashComments)) {
      const newline = text.indexOf('\n', index);
      return newline < 0 ? text.length : newline;
    }
    if (char === '/' && next === '*') {
      const close = text.indexOf('*/', index + 2);
      return close < 0 ? text.length : close + 2;
    }
    const tag = char === '$' ? dollarTagAt(text, index) : null;
    if (tag !== null) {
      const close = text.indexOf(tag, index + tag.length);
      return close < 0 ? text.length : close + tag.length;
    }
    if (char === ';' && this.depth === 0 && this.delimiter === ';' && options.semicolons !== false) {
      this.finish(index, index + 1);
      return index + 1;
    }
    if (options.semicolons !== false && isWordChar(char) && !isWordChar(text[index - 1])) {
      return this.word(index);
    }
    return index + 1;
  }
}

/** The statements of `text` in order; blank and comment-only pieces are dropped. */
export function splitStatements(text: string, options: SplitOptions): StatementPiece[] {
  return new Splitter(text, options).run();
}

/**
 * The statement the cursor is in or touches; else the last one before the cursor;
 * else the first; null when the text holds none.
 */
export function statementAtCursor(text: string, cursor: number, options: SplitOptions): StatementPiece | null {
  const pieces = splitStatements(text, options);
  const touching = pieces.find((piece) => piece.from <= cursor && cursor <= piece.to + 1);
  if (touching) return touching;
  const before = pieces.filter((piece) => piece.to <= cursor);
  return before[before.length - 1] ?? pieces[0] ?? null;
}
