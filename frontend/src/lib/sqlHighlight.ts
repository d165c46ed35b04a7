// The colours of highlighted SQL: the theme's own syntax tokens, read from the page's style variables, so every
// theme (and a theme change, live) colours keywords, strings, numbers and identifiers its own way. The editor's
// built-in style is made for a light page and would leave dark keywords on the dark themes. The editor and the
// read-only SQL of previews and scripts take their colours from the one table below.

import { HighlightStyle } from '@codemirror/language';
import { MSSQL, MySQL, PostgreSQL, SQLite, type SQLDialect } from '@codemirror/lang-sql';
import { highlightTree, tagHighlighter, tags, type Tag } from '@lezer/highlight';

/** A theme token of highlighted SQL; "comment" takes the faint text colour. */
export type SqlToken = 'kw' | 'str' | 'num' | 'ident' | 'comment';

const kTokenColours: Readonly<Record<SqlToken, string>> = {
  kw: 'var(--kw)',
  str: 'var(--str)',
  num: 'var(--num)',
  ident: 'var(--ident)',
  comment: 'var(--fg3)',
};

// prettier-ignore
const kTokenRules: readonly { tag: Tag[]; token: SqlToken }[] = [
  { tag: [tags.keyword, tags.operatorKeyword, tags.modifier, tags.controlKeyword, tags.typeName, tags.standard(tags.name)], token: 'kw' },
  { tag: [tags.string, tags.special(tags.string), tags.character], token: 'str' },
  { tag: [tags.number, tags.bool, tags.null], token: 'num' },
  { tag: [tags.name, tags.propertyName, tags.special(tags.name), tags.variableName, tags.labelName], token: 'ident' },
  { tag: [tags.comment, tags.lineComment, tags.blockComment], token: 'comment' },
];

/** The editor's highlight style. */
export const sqlHighlightStyle = HighlightStyle.define(
  kTokenRules.map((rule) => ({
    tag: rule.tag,
    color: kTokenColours[rule.token],
    ...(rule.token === 'comment' ? { fontStyle: 'italic' } : {}),
  })),
);

const kTokenHighlighter = tagHighlighter(kTokenRules.map((rule) => ({ tag: rule.tag, class: rule.token })));

export function sqlDialectOf(engine: string): SQLDialect {
  if (engine === 'postgres') return PostgreSQL;
  if (engine === 'sqlite') return SQLite;
  if (engine === 'mssql') return MSSQL;
  return MySQL;
}

export interface SqlPiece {
  text: string;
  token: SqlToken | null;
}

/** The SQL text cut into pieces, each with the token it is drawn in (null: the plain text colour). */
export function highlightSql(text: string, engine: string): SqlPiece[] {
  const tree = sqlDialectOf(engine).language.parser.parse(text);
  const pieces: SqlPiece[] = [];
  let at = 0;
  highlightTree(tree, kTokenHighlighter, (from, to, token) => {
    if (from > at) pieces.push({ text: text.slice(at, from), token: null });
    pieces.push({ text: text.slice(from, to), token: token as SqlToken });
    at = to;
  });
  if (at < text.length) pieces.push({ text: text.slice(at), token: null });
  return pieces;
}

/** The colour a piece is drawn in: the theme variable of its token, or the text colour. */
export function tokenColour(token: SqlToken | null): string {
  return token === null ? 'var(--fg)' : kTokenColours[token];
}
