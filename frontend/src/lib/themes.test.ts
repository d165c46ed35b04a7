import { describe, expect, it } from 'vitest';
import { composite, contrast, kMinTextContrast } from './contrast';
import { kBaseTexts } from '../components/base/baseColours';
import { kThemes, type ThemeTokens } from './themes';
import themeCss from '../shell/theme.css?raw';

type Token = keyof ThemeTokens;

// Each text colour and the surfaces the views draw it on: muted and state texts sit on panels, inputs and
// hovered rows; the body text also on the strongest surface, selected tiles and selected rows.
const kTextOnSurfaces: readonly [Token, readonly (Token | 'selectedRow')[]][] = [
  ['fg', ['bg0', 'bg1', 'bg2', 'bg3', 'bg4', 'acc2', 'selectedRow']],
  ['fg2', ['bg0', 'bg1', 'bg2', 'bg3', 'acc2']],
  ['fg3', ['bg0', 'bg1', 'bg2', 'bg3']],
  ['acc', ['bg0', 'bg1', 'bg2', 'bg3']],
  ['ok', ['bg0', 'bg1', 'bg2', 'bg3']],
  ['warn', ['bg0', 'bg1', 'bg2', 'bg3']],
  ['danger', ['bg0', 'bg1', 'bg2', 'bg3']],
  ['accfg', ['acc']],
  ['dangerfg', ['danger']],
  ['kw', ['bg1']],
  ['str', ['bg1']],
  ['num', ['bg1']],
  ['ident', ['bg1']],
];

function surfaceColour(surface: Token | 'selectedRow', tokens: ThemeTokens): string {
  return surface === 'selectedRow' ? composite(tokens.sel, tokens.bg1) : tokens[surface];
}

function shortfalls(tokens: ThemeTokens): string[] {
  return kTextOnSurfaces.flatMap(([text, surfaces]) =>
    surfaces
      .map((surface) => [surface, contrast(tokens[text], surfaceColour(surface, tokens))] as const)
      .filter(([, ratio]) => ratio < kMinTextContrast)
      .map(([surface, ratio]) => `${text} on ${surface}: ${ratio.toFixed(2)}`),
  );
}

describe('theme colours', () => {
  it.each(kThemes.map((theme) => [theme.id, theme] as const))(
    'draws every text of %s at 4.5:1 or more on each surface it sits on',
    (_, theme) => {
      expect(shortfalls(theme.tokens)).toEqual([]);
    },
  );

  it('measures contrast as the readability rule does', () => {
    expect(contrast('#000', '#fff')).toBeCloseTo(21, 5);
    expect(contrast('#777777', '#ffffff')).toBeCloseTo(4.48, 2);
    expect(composite('#ffffff80', '#000000')).toBe('#808080');
  });
});

function baseShortfalls(tokens: ThemeTokens): string[] {
  return Object.entries(kBaseTexts).flatMap(([component, texts]) =>
    texts.flatMap(({ what, text, on }) =>
      on
        .map((surface) => contrast(tokens[text], tokens[surface]))
        .filter((ratio) => ratio < kMinTextContrast)
        .map((ratio) => `${component} ${what}: ${ratio.toFixed(2)}`),
    ),
  );
}

describe('base components', () => {
  const files = Object.keys(import.meta.glob('../components/base/*.vue')).map((path) =>
    path.replace(/^.*\/(.*)\.vue$/, '$1'),
  );

  it('say what they draw, so that none escapes the check below', () => {
    expect(files.filter((name) => !(name in kBaseTexts))).toEqual([]);
  });

  it.each(kThemes.map((theme) => [theme.id, theme] as const))('draw every text at 4.5:1 or more in %s', (_, theme) => {
    expect(baseShortfalls(theme.tokens)).toEqual([]);
  });
});

// The shared classes of the theme's style sheet that views put on their own elements, read from the sheet itself:
// each is the rules an element of that kind matches, over the surfaces it sits on.
const kPage: readonly Token[] = ['bg0', 'bg1', 'bg2'];
const kSegment = '.segmented button';
const kSharedLooks: readonly { what: string; matches: readonly string[]; on: readonly Token[] }[] = [
  { what: 'button', matches: ['.btn'], on: kPage },
  { what: 'disabled button', matches: ['.btn', '.btn:disabled'], on: kPage },
  {
    what: 'disabled primary button',
    matches: ['.btn', '.btn-primary', '.btn:disabled', '.btn-primary:disabled'],
    on: kPage,
  },
  {
    what: 'disabled danger button',
    matches: ['.btn', '.btn-danger', '.btn:disabled', '.btn-danger:disabled'],
    on: kPage,
  },
  { what: 'disabled quiet button', matches: ['.btn', '.btn-ghost', '.btn:disabled', '.btn-ghost:disabled'], on: kPage },
  { what: 'disabled icon button', matches: ['.icon-btn', '.icon-btn:disabled'], on: kPage },
  { what: 'disabled menu item', matches: ['.menu-item', '.menu-item:disabled'], on: ['bg2'] },
  { what: 'danger menu item', matches: ['.menu-item', '.menu-item.danger'], on: ['bg2', 'bg3'] },
  { what: 'PROD tag', matches: ['.tag', '.tag-prod'], on: kPage },
  { what: 'danger tag', matches: ['.tag', '.tag-danger'], on: kPage },
  { what: 'warn tag', matches: ['.tag', '.tag-warn'], on: kPage },
  { what: 'ok tag', matches: ['.tag', '.tag-ok'], on: kPage },
  { what: 'accent tag', matches: ['.tag', '.tag-accent'], on: kPage },
  { what: 'segment', matches: [kSegment], on: ['bg1'] },
  { what: 'chosen segment', matches: [kSegment, `${kSegment}[aria-pressed='true']`], on: ['bg1'] },
  { what: 'disabled segment', matches: [kSegment, `${kSegment}:disabled`], on: ['bg1'] },
  { what: 'overridden segment', matches: [kSegment, `${kSegment}.dim`], on: ['bg1'] },
  {
    what: 'overridden chosen segment',
    matches: [kSegment, `${kSegment}[aria-pressed='true']`, `${kSegment}.dim`, `${kSegment}[aria-pressed='true'].dim`],
    on: ['bg1'],
  },
];

interface CssRule {
  selectors: string[];
  declarations: Map<string, string>;
  at: number;
}

function cssRules(css: string): CssRule[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  return [...text.matchAll(/([^{}]+)\{([^{}]*)\}/g)].map((match, at) => ({
    selectors: match[1]!.split(',').map((selector) => selector.trim()),
    declarations: new Map(
      match[2]!
        .split(';')
        .filter((line) => line.includes(':'))
        .map((line) => [line.slice(0, line.indexOf(':')).trim(), line.slice(line.indexOf(':') + 1).trim()]),
    ),
    at,
  }));
}

function specificity(selector: string): number {
  const classes = selector.match(/\.[\w-]+|\[[^\]]+\]|:(?!:)[\w-]+/g)?.length ?? 0;
  const elements = selector.match(/(^|\s)[a-z]+/g)?.length ?? 0;
  return classes * 100 + elements;
}

/** The value the cascade gives `property` on an element matching `selectors`, or null where no rule sets it. */
function cascaded(rules: readonly CssRule[], selectors: readonly string[], property: string): string | null {
  const setting = rules.flatMap((rule) =>
    rule.declarations.has(property)
      ? rule.selectors.filter((selector) => selectors.includes(selector)).map((selector) => ({ rule, selector }))
      : [],
  );
  setting.sort(
    (left, right) => specificity(left.selector) - specificity(right.selector) || left.rule.at - right.rule.at,
  );
  return setting.at(-1)?.rule.declarations.get(property) ?? null;
}

function alphaHex(share: number): string {
  return Math.round(share * 255)
    .toString(16)
    .padStart(2, '0');
}

/** An opaque colour for a value of the sheet over `below`; a value it cannot read fails the check. */
function paint(value: string, tokens: ThemeTokens, below: string): string {
  if (value === 'transparent') return below;
  const token = /^var\(--(\w+)\)$/.exec(value);
  if (token && token[1]! in tokens) return tokens[token[1] as Token];
  const tint = /^color-mix\(in srgb, var\(--(\w+)\) (\d+(?:\.\d+)?)%, transparent\)$/.exec(value);
  if (tint && tint[1]! in tokens) return composite(tokens[tint[1] as Token] + alphaHex(Number(tint[2]) / 100), below);
  throw new Error(`the check cannot read the colour "${value}"`);
}

function sharedShortfalls(rules: readonly CssRule[], tokens: ThemeTokens): string[] {
  return kSharedLooks.flatMap(({ what, matches, on }) =>
    on.flatMap((surface) => {
      const below = tokens[surface];
      const opacity = Number(cascaded(rules, matches, 'opacity') ?? '1');
      const fill = paint(cascaded(rules, matches, 'background') ?? 'transparent', tokens, below);
      const text = paint(cascaded(rules, matches, 'color') ?? 'var(--fg)', tokens, fill);
      const ratio = contrast(composite(text + alphaHex(opacity), below), composite(fill + alphaHex(opacity), below));
      return ratio < kMinTextContrast ? [`${what} on ${surface}: ${ratio.toFixed(2)}`] : [];
    }),
  );
}

describe("the theme sheet's shared classes", () => {
  const rules = cssRules(themeCss);

  it('are all in the sheet, so that a renamed rule is not passed unread', () => {
    const written = new Set(rules.flatMap((rule) => rule.selectors));
    expect(kSharedLooks.flatMap(({ matches }) => matches).filter((selector) => !written.has(selector))).toEqual([]);
  });

  it.each(kThemes.map((theme) => [theme.id, theme] as const))(
    'draw every text at 4.5:1 or more in %s, disabled ones too',
    (_, theme) => {
      expect(sharedShortfalls(rules, theme.tokens)).toEqual([]);
    },
  );
});

// A custom property nobody sets draws as if the declaration were absent: a spinner's arc in the text colour, a link
// in the body colour. Every name a style reads must be a theme token or set somewhere in the sources.
describe('custom properties', () => {
  const sources = Object.entries(
    import.meta.glob<string>(['../**/*.{vue,css,ts}', '!../**/*.test.ts'], {
      query: '?raw',
      import: 'default',
      eager: true,
    }),
  );
  const tokens = new Set(kThemes.flatMap((theme) => Object.keys(theme.tokens)));
  const set = new Set(
    sources.flatMap(([, text]) => [...text.matchAll(/(?:^|[\s{;'"`(])--([\w-]+)\s*['"`]?\s*[:,]/g)].map((m) => m[1]!)),
  );

  it('read by a style are all set by a theme or the sources', () => {
    const unset = sources.flatMap(([path, text]) =>
      [...text.matchAll(/var\(--([\w-]+)/g)]
        .map((m) => m[1]!)
        .filter((name) => !tokens.has(name) && !set.has(name))
        .map((name) => `${path}: --${name}`),
    );
    expect([...new Set(unset)]).toEqual([]);
  });
});
