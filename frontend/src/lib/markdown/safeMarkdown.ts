// The assistant's Markdown rewritten for files that leave the app (chat exports):
// only plain structure survives; links, images and HTML become escaped text, and
// the rewrite is accepted only when lexing it again finds nothing else.

import { Lexer, type Token, type Tokens } from 'marked';
import { webUrl } from './answerMarkdown';

const kLineEnds = /\r\n|[\r\u0085\u2028\u2029\v\f]/g;
// eslint-disable-next-line no-control-regex
const kControls = /[\u0000-\u0008\u000e-\u001f\u007f]/g;
const kPunctuation = /[!-/:-@[-`{-~]/g;

function plainText(text: string): string {
  return text
    .replace(kLineEnds, '\n')
    .replace(/[\n\t]/g, ' ')
    .replace(kControls, '')
    .replace(/ {2,}/g, ' ')
    .replace(kPunctuation, (mark) => `\\${mark}`);
}

/** Text made inert for Markdown: one line, single spaces, every ASCII punctuation mark escaped, trimmed. */
export function safeText(text: string): string {
  return plainText(text).trim();
}

function longestRun(text: string, mark: string): number {
  let longest = 0;
  for (const run of text.match(new RegExp(`${mark === '`' ? '`' : '~'}+`, 'g')) ?? []) {
    longest = Math.max(longest, run.length);
  }
  return longest;
}

class Writer {
  readonly codes: string[] = [];

  blocks(tokens: readonly Token[]): string[] {
    const out: string[] = [];
    for (const token of tokens) {
      const text = this.block(token);
      if (text !== '') out.push(text);
    }
    return out;
  }

  block(token: Token): string {
    switch (token.type) {
      case 'space':
        return '';
      case 'heading':
        return `${'#'.repeat(Math.min(Math.max(token.depth, 1), 6))} ${this.line(token.tokens ?? [])}`;
      case 'paragraph':
        return this.line(token.tokens ?? []);
      case 'text':
        return token.tokens ? this.line(token.tokens) : safeText(token.text);
      case 'code':
        return this.fence(token.text);
      case 'blockquote':
        return this.blocks(token.tokens ?? [])
          .join('\n\n')
          .split('\n')
          .map((line) => (line === '' ? '>' : `> ${line}`))
          .join('\n');
      case 'list':
        return this.list(token as Tokens.List);
      case 'table':
        return this.table(token as Tokens.Table);
      case 'hr':
        return '---';
      default:
        return safeText(token.raw ?? '');
    }
  }

  fence(code: string): string {
    this.codes.push(code);
    const fence = '`'.repeat(Math.max(3, longestRun(code, '`') + 1));
    return `${fence}\n${code}\n${fence}`;
  }

  list(list: Tokens.List): string {
    const start = typeof list.start === 'number' && list.start >= 0 && list.start <= 999999 ? list.start : 1;
    return list.items
      .map((item, index) => {
        const marker = list.ordered ? `${start + index}. ` : '- ';
        const box = item.task ? (item.checked ? '\\[x\\] ' : '\\[ \\] ') : '';
        const body = this.blocks(item.tokens.filter((token) => token.type !== 'checkbox'))
          .join(list.loose ? '\n\n' : '\n')
          .replace(list.loose ? /\n{3,}/g : /\n{2,}/g, list.loose ? '\n\n' : '\n');
        const indent = ' '.repeat(marker.length);
        const lines = (box + body).split('\n');
        return marker + lines.map((line, at) => (at === 0 || line === '' ? line : indent + line)).join('\n');
      })
      .join(list.loose ? '\n\n' : '\n');
  }

  table(table: Tokens.Table): string {
    const row = (cells: Tokens.TableCell[]) => `| ${cells.map((cell) => this.line(cell.tokens) || ' ').join(' | ')} |`;
    const align = table.align.map((side) =>
      side === 'center' ? ':---:' : side === 'right' ? '---:' : side === 'left' ? ':---' : '---',
    );
    return [row(table.header), `| ${align.join(' | ')} |`, ...table.rows.map(row)].join('\n');
  }

  line(tokens: readonly Token[]): string {
    return this.inline(tokens).replace(/ {2,}/g, ' ').trim();
  }

  inline(tokens: readonly Token[]): string {
    return tokens.map((token) => this.inlineToken(token)).join('');
  }

  inlineToken(token: Token): string {
    switch (token.type) {
      case 'text':
        return token.tokens ? this.inline(token.tokens) : plainText(token.text);
      case 'escape':
        return plainText(token.text);
      case 'strong':
        return `**${this.inline(token.tokens ?? [])}**`;
      case 'em':
        return `*${this.inline(token.tokens ?? [])}*`;
      case 'del':
        return `~~${this.inline(token.tokens ?? [])}~~`;
      case 'codespan': {
        const code = String(token.text)
          .replace(/[\r\n\t]/g, ' ')
          .trim();
        if (code === '') return '';
        this.codes.push(code);
        const fence = '`'.repeat(longestRun(code, '`') + 1);
        return `${fence} ${code} ${fence}`;
      }
      case 'br':
        return ' ';
      case 'link': {
        const link = token as Tokens.Link;
        const url = webUrl(link.href);
        const bare = !link.raw.startsWith('[');
        const text = bare ? '' : this.inline(link.tokens);
        if (url === null) return text;
        const where = url.host + (url.pathname === '/' ? '' : url.pathname);
        return `${text}${bare ? '' : ' '}\\(${plainText(where)}\\)`;
      }
      case 'image':
        return plainText(`[image: ${(token as Tokens.Image).text}]`);
      default:
        return plainText(token.raw ?? '');
    }
  }
}

const kAccepted = new Set([
  'space',
  'heading',
  'paragraph',
  'text',
  'strong',
  'em',
  'del',
  'codespan',
  'code',
  'list',
  'list_item',
  'table',
  'blockquote',
  'hr',
  'escape',
]);

/** The code texts of `tokens` in order, or null when a token kind outside the accepted ones appears. */
function acceptedCodes(tokens: readonly Token[], into: string[]): string[] | null {
  for (const token of tokens) {
    if (!kAccepted.has(token.type)) return null;
    if (token.type === 'code' || token.type === 'codespan') into.push(String(token.text));
    const children: Token[][] = [];
    if ('tokens' in token && Array.isArray(token.tokens)) children.push(token.tokens);
    if (token.type === 'list') for (const item of (token as Tokens.List).items) children.push([item]);
    if (token.type === 'table') {
      const table = token as Tokens.Table;
      for (const cell of table.header) children.push(cell.tokens);
      for (const row of table.rows) for (const cell of row) children.push(cell.tokens);
    }
    for (const child of children) if (acceptedCodes(child, into) === null) return null;
  }
  return into;
}

function accepted(markdown: string, codes: readonly string[]): boolean {
  for (const gfm of [true, false]) {
    const found = acceptedCodes(new Lexer({ gfm }).lex(markdown), []);
    if (found === null || found.length !== codes.length) return false;
    if (found.some((code, index) => code !== codes[index])) return false;
  }
  return true;
}

export const kUnsafeMarkdown = "*(this text couldn't be exported safely)*";

export function safeMarkdown(text: string): string {
  const source = text.replace(/\r\n|\r/g, '\n');
  try {
    const writer = new Writer();
    const out = writer.blocks(new Lexer({ gfm: true }).lex(source)).join('\n\n');
    if (accepted(out, writer.codes)) return out;
  } catch {
    // Falls through to the one code block below.
  }
  const code = source.replace(/\n+$/, '');
  const fence = '`'.repeat(Math.max(3, longestRun(code, '`') + 1));
  const block = `${fence}text\n${code}\n${fence}`;
  return accepted(block, [code]) ? block : kUnsafeMarkdown;
}
