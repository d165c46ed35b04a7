// The drawn map as a picture file: computed styles written inline, pulse and follow values left out, on the
// background the map is shown on.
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
  'paint-order',
  'stroke-linejoin',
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

function isClear(colour: string): boolean {
  return !colour || colour === 'transparent' || /^rgba\(.*,\s*0\)$/.test(colour);
}

/** The colour the element is seen on: its own background or that of the nearest box around it; white if none. */
export function shownBackground(element: Element): string {
  for (let box: Element | null = element; box; box = box.parentElement) {
    const colour = getComputedStyle(box).backgroundColor;
    if (!isClear(colour)) return colour;
  }
  return '#ffffff';
}

/** The canvas as SVG text at the layout's size. */
export function pictureSvg(canvas: SVGSVGElement, layout: MapLayout): string {
  const copy = canvas.cloneNode(true) as SVGSVGElement;
  inlineStyles(canvas, copy);
  for (const extra of copy.querySelectorAll('[data-pulse], [data-follow-value]')) extra.remove();
  copy.setAttribute('width', String(layout.width));
  copy.setAttribute('height', String(layout.height));
  // As a namespace declaration, so that the serializer writes it once (the drawn element carries it as a plain
  // attribute too, and a file with it twice is no XML).
  copy.removeAttribute('xmlns');
  copy.setAttributeNS('http://www.w3.org/2000/xmlns/', 'xmlns', kSvgNs);
  const background = document.createElementNS(kSvgNs, 'rect');
  background.setAttribute('width', String(layout.width));
  background.setAttribute('height', String(layout.height));
  background.setAttribute('fill', shownBackground(canvas));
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
