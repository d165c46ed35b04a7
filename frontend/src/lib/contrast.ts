// WCAG contrast of theme colours: the readability rule every text of every theme is held to.

export const kMinTextContrast = 4.5;

function expanded(colour: string): string {
  return colour.length === 4 ? `#${[...colour.slice(1)].map((digit) => digit + digit).join('')}` : colour;
}

function channels(colour: string): [number, number, number] {
  const hex = expanded(colour);
  return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)) as [number, number, number];
}

function luminance(colour: string): number {
  const [red, green, blue] = channels(colour).map((channel) => {
    const share = channel / 255;
    return share <= 0.03928 ? share / 12.92 : ((share + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * red! + 0.7152 * green! + 0.0722 * blue!;
}

/** Contrast ratio of two opaque #rgb / #rrggbb colours, 1 to 21. */
export function contrast(first: string, second: string): number {
  const [light, dark] = [luminance(first), luminance(second)].sort((left, right) => right - left);
  return (light! + 0.05) / (dark! + 0.05);
}

/** A #rrggbbaa tint laid over an opaque colour, as the page paints it. */
export function composite(tint: string, base: string): string {
  const alpha = tint.length === 9 ? parseInt(tint.slice(7, 9), 16) / 255 : 1;
  const over = channels(tint.slice(0, 7));
  const under = channels(base);
  const mixed = over.map((channel, at) => Math.round(channel * alpha + under[at]! * (1 - alpha)));
  return `#${mixed.map((channel) => channel.toString(16).padStart(2, '0')).join('')}`;
}
