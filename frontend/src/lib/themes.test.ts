import { describe, expect, it } from 'vitest';
import { composite, contrast, kMinTextContrast } from './contrast';
import { kBaseTexts } from '../components/base/baseColours';
import { kThemes, type ThemeTokens } from './themes';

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
