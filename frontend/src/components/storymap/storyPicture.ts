// The drawn map as a picture file: computed styles written inline, pulse and follow values left out.
import type { MapLayout } from '../../lib/storymap/layout';

const kInlined = [
  'fill',
  'fill-opacity',
  'stroke',
  'stroke-width',
  'stroke-dasharray',
  'opacity',
  'font-size',
  'font-weight',
  'font-family',
  'letter-spacing',
] as const;

const kSvgNs = 'http://www.w3.org/2000/svg';

function inlineStyles(source: Element, copy: Element): void {
  const computed = getComputedStyle(source);
  const style = kInlined.map((name) => `${name}:${computed.getPropertyValue(name)}`).join(';');
  copy.setAttribute('style', style);
  const sources = source.children;
  const copies = copy.children;
  for (let i = 0; i < sources.length; i += 1) inlineStyles(sources[i]!, copies[i]!);
}

function pageBackground(): string {
  const colour = getComputedStyle(document.body).backgroundColor;
  return !colour || colour === 'transparent' || colour === 'rgba(0, 0, 0, 0)' ? '#ffffff' : colour;
}

/** The canvas as SVG text at the layout's size. */
export function pictureSvg(canvas: SVGSVGElement, layout: MapLayout): string {
  const copy = canvas.cloneNode(true) as SVGSVGElement;
  inlineStyles(canvas, copy);
  for (const extra of copy.querySelectorAll('[data-pulse], [data-follow-value]')) extra.remove();
  copy.setAttribute('width', String(layout.width));
  copy.setAttribute('height', String(layout.height));
  copy.setAttribute('xmlns', kSvgNs);
  const background = document.createElementNS(kSvgNs, 'rect');
  background.setAttribute('width', String(layout.width));
  background.setAttribute('height', String(layout.height));
  background.setAttribute('fill', pageBackground());
  copy.insertBefore(background, copy.firstChild);
  return new XMLSerializer().serializeToString(copy);
}

/** The picture drawn at twice its size, as PNG in Base64. */
export async function picturePngBase64(svgText: string, layout: MapLayout): Promise<string> {
  const image = new Image();
  const url = URL.createObjectURL(new Blob([svgText], { type: 'image/svg+xml' }));
  try {
    await new Promise<void>((resolve, reject) => {
      image.onload = () => resolve();
      image.onerror = () => reject(new Error("couldn't draw the map"));
      image.src = url;
    });
    const canvas = document.createElement('canvas');
    canvas.width = Math.round(layout.width * 2);
    canvas.height = Math.round(layout.height * 2);
    const context = canvas.getContext('2d');
    if (!context) throw new Error("couldn't draw the map");
    context.scale(2, 2);
    context.drawImage(image, 0, 0, layout.width, layout.height);
    return canvas.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
  } finally {
    URL.revokeObjectURL(url);
  }
}
