// The theme table: fifteen themes, each a full set of design tokens that the page
// root carries as CSS custom properties.

export interface ThemeTokens {
  bg0: string;
  bg1: string;
  bg2: string;
  bg3: string;
  bg4: string;
  line: string;
  line2: string;
  fg: string;
  fg2: string;
  fg3: string;
  acc: string;
  acc2: string;
  accfg: string;
  ok: string;
  warn: string;
  danger: string;
  dangerfg: string;
  sel: string;
  kw: string;
  str: string;
  num: string;
  ident: string;
  shadow: string;
}

export interface Theme {
  id: string;
  name: string;
  dark: boolean;
  tokens: ThemeTokens;
}

const kDarkShadow = '0 20px 60px #0000008c';
const kLightShadow = '0 20px 60px #141e3c2e';

type Palette = Omit<ThemeTokens, 'shadow' | 'sel' | 'dangerfg'> & { sel?: string; dangerfg?: string };

function theme(id: string, name: string, dark: boolean, palette: Palette): Theme {
  return {
    id,
    name,
    dark,
    tokens: {
      ...palette,
      sel: palette.sel ?? `${palette.acc}${dark ? '24' : '1a'}`,
      dangerfg: palette.dangerfg ?? '#fff',
      shadow: dark ? kDarkShadow : kLightShadow,
    },
  };
}

// prettier-ignore
export const kThemes: readonly Theme[] = [
  theme('dark', 'Pelmar Dark', true, {
    bg0: '#0b0c10', bg1: '#111318', bg2: '#171a21', bg3: '#1f232c', bg4: '#272c37', line: '#232731', line2: '#2f343f',
    fg: '#e9eaef', fg2: '#a7acb8', fg3: '#868b9a', acc: '#5b8cf5', acc2: '#2b3e6b', accfg: '#0b0c10',
    ok: '#3ecf8e', warn: '#f2b43b', danger: '#f0536a', dangerfg: '#0b0c10', sel: '#5b8cf524',
    kw: '#c792ea', str: '#f78c6c', num: '#82aaff', ident: '#7ad8c8' }),
  theme('midnight', 'Midnight', true, {
    bg0: '#070b15', bg1: '#0c1220', bg2: '#111a2c', bg3: '#182338', bg4: '#202d46', line: '#1a2436', line2: '#263349',
    fg: '#e6ecf8', fg2: '#9aa7bf', fg3: '#808da5', acc: '#58a6ff', acc2: '#17345a', accfg: '#06101f',
    ok: '#3fb950', warn: '#d29922', danger: '#f85149', dangerfg: '#070b15',
    kw: '#ff7b72', str: '#a5d6ff', num: '#79c0ff', ident: '#d2a8ff' }),
  theme('nord', 'Nord', true, {
    bg0: '#242933', bg1: '#2e3440', bg2: '#343b49', bg3: '#3b4252', bg4: '#434c5e', line: '#3b4252', line2: '#4c566a',
    fg: '#eceff4', fg2: '#c2c9d6', fg3: '#a8b0be', acc: '#88c0d0', acc2: '#3d5563', accfg: '#2e3440',
    ok: '#a3be8c', warn: '#ebcb8b', danger: '#d9a2a8', dangerfg: '#242933',
    kw: '#81a1c1', str: '#a3be8c', num: '#b793b0', ident: '#8fbcbb' }),
  theme('dracula', 'Dracula', true, {
    bg0: '#1e1f29', bg1: '#282a36', bg2: '#2f3241', bg3: '#373a4b', bg4: '#44475a', line: '#343746', line2: '#44475a',
    fg: '#f8f8f2', fg2: '#c4c6d3', fg3: '#a3a6ba', acc: '#bd93f9', acc2: '#4b3c6b', accfg: '#1e1f29',
    ok: '#50fa7b', warn: '#f1fa8c', danger: '#ff8080', dangerfg: '#1e1f29',
    kw: '#ff79c6', str: '#f1fa8c', num: '#bd93f9', ident: '#8be9fd' }),
  theme('tokyo-night', 'Tokyo Night', true, {
    bg0: '#16161e', bg1: '#1a1b26', bg2: '#1f2335', bg3: '#24283b', bg4: '#2f334d', line: '#232433', line2: '#33374e',
    fg: '#c0caf5', fg2: '#a9b1d6', fg3: '#8a90b0', acc: '#7aa2f7', acc2: '#2c3a64', accfg: '#16161e',
    ok: '#9ece6a', warn: '#e0af68', danger: '#f7768e', dangerfg: '#16161e',
    kw: '#bb9af7', str: '#9ece6a', num: '#ff9e64', ident: '#7dcfff' }),
  theme('catppuccin-mocha', 'Catppuccin Mocha', true, {
    bg0: '#11111b', bg1: '#1e1e2e', bg2: '#24243a', bg3: '#313244', bg4: '#45475a', line: '#2a2b3c', line2: '#3b3d52',
    fg: '#cdd6f4', fg2: '#bac2de', fg3: '#999db0', acc: '#89b4fa', acc2: '#2f3d5e', accfg: '#11111b',
    ok: '#a6e3a1', warn: '#f9e2af', danger: '#f38ba8', dangerfg: '#11111b',
    kw: '#cba6f7', str: '#a6e3a1', num: '#fab387', ident: '#94e2d5' }),
  theme('gruvbox', 'Gruvbox', true, {
    bg0: '#1d2021', bg1: '#282828', bg2: '#32302f', bg3: '#3c3836', bg4: '#504945', line: '#3c3836', line2: '#504945',
    fg: '#ebdbb2', fg2: '#c9bca6', fg3: '#ada296', acc: '#fabd2f', acc2: '#5a4a1c', accfg: '#282828',
    ok: '#b8bb26', warn: '#fe811c', danger: '#fc7f70', dangerfg: '#1d2021',
    kw: '#fb5946', str: '#b8bb26', num: '#d3869b', ident: '#8ec07c' }),
  theme('solarized-dark', 'Solarized Dark', true, {
    bg0: '#00212b', bg1: '#002b36', bg2: '#06333f', bg3: '#073642', bg4: '#0e4452', line: '#0a3a46', line2: '#164b59',
    fg: '#e7e3d4', fg2: '#a5b0b0', fg3: '#8a9ea5', acc: '#46a1e2', acc2: '#0d4466', accfg: '#00212b',
    ok: '#90a600', warn: '#c29300', danger: '#e87977', dangerfg: '#00212b',
    kw: '#859900', str: '#2aa198', num: '#de66a0', ident: '#3295da' }),
  theme('rose-pine', 'Rosé Pine', true, {
    bg0: '#191724', bg1: '#1f1d2e', bg2: '#26233a', bg3: '#2a273f', bg4: '#393552', line: '#2a2740', line2: '#403d52',
    fg: '#e0def4', fg2: '#bcb8d6', fg3: '#9390a7', acc: '#c4a7e7', acc2: '#4a3f63', accfg: '#191724',
    ok: '#9ccfd8', warn: '#f6c177', danger: '#eb6f92', dangerfg: '#191724',
    kw: '#3d91b3', str: '#f6c177', num: '#ebbcba', ident: '#9ccfd8' }),
  theme('one-dark', 'One Dark', true, {
    bg0: '#1e2127', bg1: '#282c34', bg2: '#2c313a', bg3: '#333842', bg4: '#3e4451', line: '#313640', line2: '#3e4451',
    fg: '#d7dae0', fg2: '#abb2bf', fg3: '#9da3ad', acc: '#61afef', acc2: '#24415c', accfg: '#1e2127',
    ok: '#98c379', warn: '#e5c07b', danger: '#e6878f', dangerfg: '#1e2127',
    kw: '#c678dd', str: '#98c379', num: '#d19a66', ident: '#56b6c2' }),
  theme('light', 'Pelmar Light', false, {
    bg0: '#eef0f4', bg1: '#fff', bg2: '#f6f7f9', bg3: '#eceef2', bg4: '#e1e4ea', line: '#e4e6eb', line2: '#d3d7df',
    fg: '#15171c', fg2: '#505666', fg3: '#656a7a', acc: '#2a60e7', acc2: '#dbe5fb', accfg: '#fff',
    ok: '#157a4d', warn: '#9b5c00', danger: '#c92b44', sel: '#2f63e81a',
    kw: '#7c3aed', str: '#c2410c', num: '#1d4ed8', ident: '#0f766e' }),
  theme('github-light', 'GitHub Light', false, {
    bg0: '#eff2f5', bg1: '#fff', bg2: '#f6f8fa', bg3: '#eaeef2', bg4: '#dde3ea', line: '#e1e4e8', line2: '#d0d7de',
    fg: '#1f2328', fg2: '#59636e', fg3: '#626b78', acc: '#0967d5', acc2: '#ddf4ff', accfg: '#fff',
    ok: '#197934', warn: '#906000', danger: '#cd222e',
    kw: '#cf222e', str: '#0a3069', num: '#0550ae', ident: '#8250df' }),
  theme('solarized-light', 'Solarized Light', false, {
    bg0: '#eee8d5', bg1: '#fdf6e3', bg2: '#f7f0dc', bg3: '#efe8d3', bg4: '#e4dcc4', line: '#e6dfc8', line2: '#d6cdb2',
    fg: '#073642', fg2: '#54696f', fg3: '#5b6a6c', acc: '#1a6ba6', acc2: '#dce7ee', accfg: '#fff',
    ok: '#5f6e00', warn: '#826200', danger: '#c62421',
    kw: '#667500', str: '#207b74', num: '#cb2c79', ident: '#2074af' }),
  theme('catppuccin-latte', 'Catppuccin Latte', false, {
    bg0: '#dce0e8', bg1: '#eff1f5', bg2: '#e9ecf2', bg3: '#e6e9ef', bg4: '#ccd0da', line: '#d8dce5', line2: '#bcc0cc',
    fg: '#40435b', fg2: '#5c5f77', fg3: '#5e6173', acc: '#1958d7', acc2: '#d5e0f8', accfg: '#fff',
    ok: '#2d701e', warn: '#895712', danger: '#c10e34',
    kw: '#8839ef', str: '#317a21', num: '#bc4501', ident: '#13777c' }),
  theme('paper', 'Paper', false, {
    bg0: '#efe9dd', bg1: '#faf6ee', bg2: '#f4efe4', bg3: '#ece5d7', bg4: '#e0d7c5', line: '#e5dece', line2: '#d4c9b3',
    fg: '#2b2620', fg2: '#5e554a', fg3: '#6c6459', acc: '#a64918', acc2: '#f1dccd', accfg: '#fff',
    ok: '#397134', warn: '#8c5a00', danger: '#b42a2a',
    kw: '#8a3b9c', str: '#a84a18', num: '#2b5a9e', ident: '#2e7a6e' }),
];

/** The theme with that id; an unknown id gives the first theme. */
export function themeById(id: string): Theme {
  return kThemes.find((candidate) => candidate.id === id) ?? (kThemes[0] as Theme);
}

export function isKnownTheme(id: unknown): id is string {
  return typeof id === 'string' && kThemes.some((candidate) => candidate.id === id);
}

export type Density = 'compact' | 'comfortable' | 'large';

const kDensitySizes: Readonly<Record<Density, { rowHeight: number; padding: number }>> = {
  compact: { rowHeight: 28, padding: 8 },
  comfortable: { rowHeight: 34, padding: 12 },
  large: { rowHeight: 40, padding: 14 },
};

/** Row height and the padding beside it; an unknown density gives the comfortable sizes. */
export function densitySizes(density: string): { rowHeight: number; padding: number } {
  return kDensitySizes[density as Density] ?? kDensitySizes.comfortable;
}

export function rowHeight(density: string): number {
  return densitySizes(density).rowHeight;
}

/** Sets the theme's tokens and the density on the page root (the element given, `<html>` in the page). */
export function applyAppearance(root: HTMLElement, themeId: string, density: string): void {
  const selected = themeById(themeId);
  root.dataset['theme'] = selected.id;
  root.dataset['density'] = density;
  root.style.colorScheme = selected.dark ? 'dark' : 'light';
  for (const [token, value] of Object.entries(selected.tokens)) root.style.setProperty(`--${token}`, value);
  const sizes = densitySizes(density);
  root.style.setProperty('--row-h', `${sizes.rowHeight}px`);
  root.style.setProperty('--row-pad', `${sizes.padding}px`);
}
