// Where every lane, card, routine pill, link and code edge of a table map lies. Pure: a map in, numbers out.
import { isGuess, type StoryMap } from './model';

export const kMargin = 28;
export const kCardW = 184;
export const kCardH = 56;
export const kLanePitch = 236;
const kCardInset = 26;
const kCardGap = 30;
const kCardPitch = kCardH + kCardGap;
const kBandH = 64;
const kBandGap = 18;
const kCardsBelowHeads = 40;
const kLowerGap = 56;
const kPillH = 28;
const kPillGap = 12;

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface CardBox extends Box {
  lower: boolean;
}

export interface LinkShape {
  path: string;
  dashed: boolean;
  mid: { x: number; y: number };
}

export interface CodeEdge {
  routine: string;
  table: string;
  write: boolean;
  path: string;
}

export interface MapLayout {
  width: number;
  height: number;
  headY: number;
  lanes: { id: string; label: string; icon: string; x: number }[];
  cards: Record<string, CardBox>;
  routines: Record<string, Box>;
  links: Record<string, LinkShape>;
  codeEdges: CodeEdge[];
  code: { y: number; h: number };
  lowerY: number;
  hasLower: boolean;
}

const r1 = (value: number): number => Math.round(value * 10) / 10;

function isLowerStatus(status: string): boolean {
  return status === 'empty' || status === 'legacy';
}

export function pillWidth(name: string): number {
  return Math.min(220, 44 + 7 * [...name].length);
}

type Point = { x: number; y: number };

function curve(p0: Point, p1: Point, p2: Point, p3: Point): string {
  const pt = (p: Point) => `${r1(p.x)} ${r1(p.y)}`;
  return `M ${pt(p0)} C ${pt(p1)}, ${pt(p2)}, ${pt(p3)}`;
}

function curveMiddle(p0: Point, p1: Point, p2: Point, p3: Point): Point {
  return { x: r1((p0.x + 3 * p1.x + 3 * p2.x + p3.x) / 8), y: r1((p0.y + 3 * p1.y + 3 * p2.y + p3.y) / 8) };
}

function placeCards(map: StoryMap, laneX: (lane: string) => number, upperStart: number) {
  const cards: Record<string, CardBox> = {};
  const nextUpper = new Map<number, number>();
  let lowestUpper: number | null = null;
  for (const table of map.tables) {
    if (isLowerStatus(table.status)) continue;
    const x = laneX(table.lane);
    const n = nextUpper.get(x) ?? 0;
    nextUpper.set(x, n + 1);
    const y = upperStart + n * kCardPitch;
    cards[table.node] = { x: r1(x + kCardInset), y: r1(y), w: kCardW, h: kCardH, lower: false };
    lowestUpper = Math.max(lowestUpper ?? y, y);
  }
  const lowerY = lowestUpper === null ? upperStart + kLowerGap : lowestUpper + kCardH + kLowerGap;
  const nextLower = new Map<number, number>();
  let hasLower = false;
  for (const table of map.tables) {
    if (!isLowerStatus(table.status)) continue;
    const x = laneX(table.lane);
    const n = nextLower.get(x) ?? 0;
    nextLower.set(x, n + 1);
    const y = lowerY + kCardInset + n * kCardPitch;
    cards[table.node] = { x: r1(x + kCardInset), y: r1(y), w: kCardW, h: kCardH, lower: true };
    hasLower = true;
  }
  return { cards, lowerY: r1(lowerY), hasLower };
}

function placeRoutines(map: StoryMap, cards: Record<string, CardBox>, width: number) {
  const n = map.routines.length;
  const pills = map.routines.map((routine, k) => {
    const w = pillWidth(routine.name);
    const centres = [...routine.reads, ...routine.writes]
      .map((node) => cards[node])
      .filter((card): card is CardBox => card !== undefined)
      .map((card) => card.x + card.w / 2);
    const centre =
      centres.length > 0
        ? centres.reduce((sum, value) => sum + value, 0) / centres.length
        : kMargin + ((k + 0.5) / n) * (width - 2 * kMargin);
    return { node: routine.node, x: centre - w / 2, w };
  });
  pills.sort((a, b) => a.x - b.x);
  let end = kMargin - kPillGap;
  for (const pill of pills) {
    pill.x = Math.max(pill.x, end + kPillGap);
    end = pill.x + pill.w;
  }
  const last = pills[pills.length - 1];
  if (last && last.x + last.w > width - kMargin) {
    const shift = Math.min(last.x + last.w - (width - kMargin), pills[0]!.x - kMargin);
    for (const pill of pills) pill.x -= shift;
    width = Math.max(width, last.x + last.w + kMargin);
  }
  const y = kMargin + (kBandH - kPillH) / 2;
  const boxes: Record<string, Box> = {};
  for (const pill of pills) boxes[pill.node] = { x: r1(pill.x), y, w: pill.w, h: kPillH };
  return { boxes, width: r1(width) };
}

function codeEdgesOf(map: StoryMap, cards: Record<string, CardBox>, pills: Record<string, Box>): CodeEdge[] {
  const edges: CodeEdge[] = [];
  for (const routine of map.routines) {
    const pill = pills[routine.node];
    if (!pill) continue;
    const ends = [
      ...routine.reads.map((table) => ({ table, write: false })),
      ...routine.writes.map((table) => ({ table, write: true })),
    ];
    for (const { table, write } of ends) {
      const card = cards[table];
      if (!card) continue;
      const from = { x: pill.x + pill.w / 2, y: pill.y + pill.h };
      const to = { x: card.x + card.w / 2, y: card.y };
      const middle = (from.y + to.y) / 2;
      const path = curve(from, { x: from.x, y: middle }, { x: to.x, y: middle }, to);
      edges.push({ routine: routine.node, table, write, path });
    }
  }
  return edges;
}

function linkShapeOf(a: CardBox, b: CardBox, dashed: boolean): LinkShape {
  const [left, right] = a.x <= b.x ? [a, b] : [b, a];
  let points: [Point, Point, Point, Point];
  if (left.x === right.x) {
    const from = { x: left.x + left.w, y: left.y + left.h / 2 };
    const to = { x: right.x + right.w, y: right.y + right.h / 2 };
    const bulge = 34 + Math.min(60, Math.abs(to.y - from.y) / 6);
    points = [from, { x: from.x + bulge, y: from.y }, { x: to.x + bulge, y: to.y }, to];
  } else {
    const from = { x: left.x + left.w, y: left.y + left.h / 2 };
    const to = { x: right.x, y: right.y + right.h / 2 };
    const middle = (from.x + to.x) / 2;
    points = [from, { x: middle, y: from.y }, { x: middle, y: to.y }, to];
  }
  return { path: curve(...points), dashed, mid: curveMiddle(...points) };
}

export function layoutMap(map: StoryMap): MapLayout {
  const hasRoutines = map.routines.length > 0;
  const code = { y: kMargin, h: hasRoutines ? kBandH : 0 };
  const headY = kMargin + code.h + (hasRoutines ? kBandGap : 0);
  const upperStart = headY + kCardsBelowHeads;
  const lanes = map.lanes.map((lane, i) => ({ ...lane, x: kMargin + kLanePitch * i }));
  const laneX = (id: string): number => lanes.find((lane) => lane.id === id)?.x ?? kMargin;
  const { cards, lowerY, hasLower } = placeCards(map, laneX, upperStart);
  const baseWidth = 2 * kMargin + kLanePitch * Math.max(1, lanes.length);
  const { boxes: routines, width } = placeRoutines(map, cards, baseWidth);
  const links: Record<string, LinkShape> = {};
  for (const link of map.links) {
    const a = cards[link.from];
    const b = cards[link.to];
    if (a && b) links[link.id] = linkShapeOf(a, b, isGuess(link));
  }
  const bottoms = Object.values(cards).map((card) => card.y + card.h);
  const height = r1((bottoms.length > 0 ? Math.max(...bottoms) : upperStart) + 58);
  return {
    width,
    height,
    headY,
    lanes,
    cards,
    routines,
    links,
    codeEdges: codeEdgesOf(map, cards, routines),
    code,
    lowerY,
    hasLower,
  };
}

function overlaps(a: Box, b: Box, gap: number): boolean {
  return a.x < b.x + b.w + gap && b.x < a.x + a.w + gap && a.y < b.y + b.h + gap && b.y < a.y + a.h + gap;
}

function movesOff(box: Box, card: Box, gap: number): Box[] {
  return [
    { ...box, x: card.x - gap - box.w },
    { ...box, x: card.x + card.w + gap },
    { ...box, y: card.y - gap - box.h },
    { ...box, y: card.y + card.h + gap },
  ];
}

// The nearest spot clear of everything, on rings around the box: for the rare crowd that the shortest moves leave
// covered. Past the last ring the box stays where the moves left it.
const kRingStep = 6;
const kRings = 60;
const kRingPoints = 16;

function nearestClearOnRings(box: Box, clear: (box: Box) => boolean): Box | null {
  for (let ring = 1; ring <= kRings; ring += 1) {
    for (let k = 0; k < kRingPoints; k += 1) {
      const angle = (k / kRingPoints) * 2 * Math.PI;
      const moved = {
        ...box,
        x: box.x + Math.round(Math.cos(angle) * ring * kRingStep),
        y: box.y + Math.round(Math.sin(angle) * ring * kRingStep),
      };
      if (clear(moved)) return moved;
    }
  }
  return null;
}

/**
 * A link label's box moved the shortest way off every obstacle it would lie under (cards, pills, badges and the
 * labels placed before it): a few rounds of moves off what it covers, then the nearest clear spot around it.
 */
export function clearOf(label: Box, obstacles: readonly Box[], gap = 3): Box {
  const distance = (box: Box): number => Math.abs(box.x - label.x) + Math.abs(box.y - label.y);
  const clear = (box: Box): boolean => !obstacles.some((obstacle) => overlaps(box, obstacle, gap));
  let box = label;
  for (let round = 0; round < 4 && !clear(box); round += 1) {
    const from = box;
    const moved = obstacles
      .filter((obstacle) => overlaps(from, obstacle, gap))
      .flatMap((obstacle) => movesOff(from, obstacle, gap))
      .sort((a, b) => distance(a) - distance(b));
    box = moved.find(clear) ?? moved[0]!;
  }
  return clear(box) ? box : (nearestClearOnRings(box, clear) ?? box);
}

/** Each label placed in turn clear of the obstacles and of the labels placed before it. */
export function placeLabels(labels: readonly Box[], obstacles: readonly Box[], gap = 3): Box[] {
  const placed: Box[] = [];
  for (const label of labels) placed.push(clearOf(label, [...obstacles, ...placed], gap));
  return placed;
}

export const kGuessRadius = 9;
export const kIssueRadius = 8;
/** Where an issue card's badge sits, from the card's top right corner. */
export const kIssueBadgeAt = { dx: -4, dy: 4 };

/** The boxes of the drawn badges: each guess's "?" at its link's middle, each issue card's "!". */
export function badgeBoxes(map: StoryMap, layout: Pick<MapLayout, 'cards' | 'links'>): Box[] {
  const round = (x: number, y: number, r: number): Box => ({ x: x - r, y: y - r, w: 2 * r, h: 2 * r });
  const guesses = map.links
    .filter((link) => isGuess(link) && layout.links[link.id])
    .map((link) => round(layout.links[link.id]!.mid.x, layout.links[link.id]!.mid.y, kGuessRadius));
  const issues = map.tables
    .filter((table) => table.status === 'issue' && layout.cards[table.node])
    .map((table) => {
      const card = layout.cards[table.node]!;
      return round(card.x + card.w + kIssueBadgeAt.dx, card.y + kIssueBadgeAt.dy, kIssueRadius);
    });
  return [...guesses, ...issues];
}

/** The picture's frame: the layout, grown to hold every label with a margin on each side. */
export function pictureFrame(layout: Pick<MapLayout, 'width' | 'height'>, labels: readonly Box[], margin = 12): Box {
  const left = Math.min(0, ...labels.map((box) => box.x - margin));
  const top = Math.min(0, ...labels.map((box) => box.y - margin));
  const right = Math.max(layout.width, ...labels.map((box) => box.x + box.w + margin));
  const bottom = Math.max(layout.height, ...labels.map((box) => box.y + box.h + margin));
  return {
    x: Math.floor(left),
    y: Math.floor(top),
    w: Math.ceil(right - Math.floor(left)),
    h: Math.ceil(bottom - Math.floor(top)),
  };
}
