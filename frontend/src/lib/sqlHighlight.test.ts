import { describe, expect, it } from 'vitest';
import { highlightSql, tokenColour, type SqlToken } from './sqlHighlight';
import { contrast, kMinTextContrast } from './contrast';
import { kThemes, type ThemeTokens } from './themes';

const kStatement = "SELECT customer, 42 FROM orders WHERE note = 'open' -- due\n";

function tokensOf(text: string, engine: string): [string, SqlToken | null][] {
  return highlightSql(text, engine)
    .filter((piece) => piece.text.trim() !== '')
    .map((piece) => [piece.text.trim(), piece.token]);
}

// The page colour a piece resolves to in a theme, as the page's style variables resolve it.
function resolved(token: SqlToken | null, theme: ThemeTokens): string {
  const name = /var\(--(\w+)\)/.exec(tokenColour(token))?.[1] as keyof ThemeTokens;
  return theme[name];
}

describe('SQL highlighting', () => {
  it.each(['postgres', 'mysql', 'sqlite', 'mssql'])(
    'gives keywords, strings, numbers and names their token on %s',
    (engine) => {
      const tokens = new Map(tokensOf(kStatement, engine));
      expect(tokens.get('SELECT')).toBe('kw');
      expect(tokens.get('WHERE')).toBe('kw');
      expect(tokens.get("'open'")).toBe('str');
      expect(tokens.get('42')).toBe('num');
      expect(tokens.get('customer')).toBe('ident');
      expect(tokens.get('orders')).toBe('ident');
      expect(tokens.get('-- due')).toBe('comment');
    },
  );

  it('keeps every character of the text, in order', () => {
    const text = "INSERT INTO t (a) VALUES (1, 'x''y', NULL); /* done */";
    expect(
      highlightSql(text, 'postgres')
        .map((piece) => piece.text)
        .join(''),
    ).toBe(text);
  });

  it.each(kThemes.map((theme) => [theme.id, theme] as const))(
    'draws each token of a statement readable on the %s editor background (4.5:1)',
    (_, theme) => {
      const pieces = highlightSql(kStatement, 'postgres').filter((piece) => piece.token !== 'comment');
      const drawn = [...new Set(pieces.map((piece) => piece.token))];
      expect(drawn.map(String).sort()).toEqual(['ident', 'kw', 'null', 'num', 'str']);
      const short = drawn
        .filter((token) => contrast(resolved(token, theme.tokens), theme.tokens.bg1) < kMinTextContrast)
        .map(String)
        .sort();
      expect(short).toEqual([]);
    },
  );
});
