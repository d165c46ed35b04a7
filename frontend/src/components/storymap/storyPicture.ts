// The drawn map as a picture file: computed styles written inline, pulse and follow values left out, on the
// background the map is shown on, the link labels clear of the cards, badges and each other and inside the
// picture's edges.
import { badgeBoxes, pictureFrame, placeLabels, type Box, type MapLayout } from '../../lib/storymap/layout';
import type { StoryMap } from '../../lib/storymap/model';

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

export interface Picture {
  svg: string;
  width: number;
  height: number;
}

// Where each drawn link label ends up, measured as the page draws it: clear of the cards, pills and badges and of
// each other. A label that can't be measured stays put.
function placedLabels(
  canvas: SVGSVGElement,
  map: StoryMap,
  layout: MapLayout,
): { text: Element; from: Box; to: Box }[] {
  const obstacles = [...Object.values(layout.cards), ...Object.values(layout.routines), ...badgeBoxes(map, layout)];
  const measured = [...canvas.querySelectorAll<SVGTextElement>('[data-link-label]')].flatMap((text) => {
    if (typeof text.getBBox !== 'function') return [];
    const { x, y, width, height } = text.getBBox();
    return [{ text, from: { x, y, w: width, h: height } }];
  });
  const placed = placeLabels(
    measured.map((label) => label.from),
    obstacles,
  );
  return measured.map((label, i) => ({ ...label, to: placed[i]! }));
}

function moveBy(text: Element, dx: number, dy: number): void {
  text.setAttribute('x', String(Number(text.getAttribute('x') ?? 0) + dx));
  text.setAttribute('y', String(Number(text.getAttribute('y') ?? 0) + dy));
}

const kCardTextEnd = 10;

// A card's texts are cut by characters for the window's font; the picture's font may be wider, so each is cut
// again, by its drawn width, to end inside its card. The drawing is the picture's own, drawn for this once.
function fitCardTexts(canvas: SVGSVGElement, layout: MapLayout): void {
  for (const card of canvas.querySelectorAll<SVGGElement>('.sc-card[data-node]')) {
    const box = layout.cards[card.dataset.node ?? ''];
    if (!box) continue;
    for (const text of card.querySelectorAll<SVGTextElement>('.sc-card-name, .sc-card-line')) {
      if (typeof text.getComputedTextLength !== 'function') return;
      const room = box.w - kCardTextEnd - Number(text.getAttribute('x') ?? 0);
      let chars = [...(text.textContent ?? '').trim()];
      while (chars.length > 1 && text.getComputedTextLength() > room) {
        chars = chars.slice(0, chars.at(-1) === '…' ? -2 : -1);
        text.textContent = `${chars.join('')}…`;
        chars.push('…');
      }
    }
  }
}

/** The canvas as SVG text, framed to hold the layout and every link label. */
export function pictureSvg(canvas: SVGSVGElement, map: StoryMap, layout: MapLayout): Picture {
  fitCardTexts(canvas, layout);
  const labels = placedLabels(canvas, map, layout);
  const frame = pictureFrame(
    layout,
    labels.map((label) => label.to),
  );
  const copy = canvas.cloneNode(true) as SVGSVGElement;
  inlineStyles(canvas, copy);
  const copiedLabels = [...copy.querySelectorAll('[data-link-label]')];
  const drawnLabels = [...canvas.querySelectorAll('[data-link-label]')];
  for (const { text, from, to } of labels) {
    const copied = copiedLabels[drawnLabels.indexOf(text)];
    if (copied) moveBy(copied, to.x - from.x, to.y - from.y);
  }
  for (const extra of copy.querySelectorAll('[data-pulse], [data-follow-value]')) extra.remove();
  copy.setAttribute('width', String(frame.w));
  copy.setAttribute('height', String(frame.h));
  copy.setAttribute('viewBox', `${frame.x} ${frame.y} ${frame.w} ${frame.h}`);
  // As a namespace declaration, so that the serializer writes it once (the drawn element carries it as a plain
  // attribute too, and a file with it twice is no XML).
  copy.removeAttribute('xmlns');
  copy.setAttributeNS('http://www.w3.org/2000/xmlns/', 'xmlns', kSvgNs);
  const background = document.createElementNS(kSvgNs, 'rect');
  background.setAttribute('x', String(frame.x));
  background.setAttribute('y', String(frame.y));
  background.setAttribute('width', String(frame.w));
  background.setAttribute('height', String(frame.h));
  background.setAttribute('fill', shownBackground(canvas));
  copy.insertBefore(background, copy.firstChild);
  return { svg: new XMLSerializer().serializeToString(copy), width: frame.w, height: frame.h };
}

/** The picture drawn at twice its size, as PNG in Base64. */
export async function picturePngBase64(picture: Picture): Promise<string> {
  const image = new Image();
  const url = URL.createObjectURL(new Blob([picture.svg], { type: 'image/svg+xml' }));
  try {
    await new Promise<void>((resolve, reject) => {
      image.onload = () => resolve();
      image.onerror = () => reject(new Error("couldn't draw the map"));
      image.src = url;
    });
    const canvas = document.createElement('canvas');
    canvas.width = Math.round(picture.width * 2);
    canvas.height = Math.round(picture.height * 2);
    const context = canvas.getContext('2d');
    if (!context) throw new Error("couldn't draw the map");
    context.scale(2, 2);
    context.drawImage(image, 0, 0, picture.width, picture.height);
    return canvas.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
  } finally {
    URL.revokeObjectURL(url);
  }
}
