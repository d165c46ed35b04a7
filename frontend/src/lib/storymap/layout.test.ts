import { describe, expect, it } from 'vitest';
import { badgeBoxes, clearOf, layoutMap, pictureFrame, pillWidth, placeLabels, type Box } from './layout';
import { mapOf, table, twoLanes } from './fixtures';
import { cardLine, cardTooltip, rowsText } from './model';

const routine = (node: string, name: string, reads: string[] = [], writes: string[] = []) => ({
  node,
  name,
  note: '',
  reads,
  writes,
});
const link = (id: string, from: string, to: string, edge: unknown = 'e', strength: string | null = 'proven') => ({
  id,
  from,
  to,
  label: '',
  edge,
  strength,
  evidence: [],
});

describe('table map layout', () => {
  it('places two lanes without routines', () => {
    const layout = layoutMap(mapOf({ lanes: twoLanes, tables: [table('o', 'a'), table('c', 'b')] }));
    expect(layout.headY).toBe(28);
    expect(layout.code.h).toBe(0);
    expect(layout.width).toBe(528);
    expect(layout.lanes.map((lane) => lane.x)).toEqual([28, 264]);
    expect(layout.cards.o).toEqual({ x: 54, y: 68, w: 184, h: 56, lower: false });
    expect(layout.cards.c).toMatchObject({ x: 290, y: 68 });
  });

  it('moves empty and older tables into the lower zone', () => {
    const layout = layoutMap(mapOf({ tables: [table('t1', 'a'), table('t2', 'a', 'empty'), table('t3', 'a')] }));
    expect([layout.cards.t1!.y, layout.cards.t3!.y]).toEqual([68, 154]);
    expect(layout.cards.t2).toMatchObject({ y: 292, lower: true });
    expect(layout.lowerY).toBe(266);
    expect(layout.hasLower).toBe(true);
    expect(layout.height).toBe(406);
  });

  it('puts a table of an unknown lane in the first lane', () => {
    const layout = layoutMap(mapOf({ lanes: twoLanes, tables: [table('x', 'nowhere')] }));
    expect(layout.cards.x).toMatchObject({ x: 54, y: 68 });
  });

  it('sizes routine pills by their names, at most 220', () => {
    expect(pillWidth('orders_sync')).toBe(121);
    expect(pillWidth('x'.repeat(40))).toBe(220);
  });

  it('sets pills with the same centre side by side in the code band', () => {
    const tables = [table('o', 'a')];
    const layout = layoutMap(
      mapOf({ tables, routines: [routine('r1', 'orders_sync', ['o']), routine('r2', 'orders_sync', ['o'])] }),
    );
    const [first, second] = [layout.routines.r1!, layout.routines.r2!];
    expect(layout.headY).toBe(110);
    expect(layout.cards.o!.y).toBe(150);
    expect(first.y).toBe(46);
    expect(first.h).toBe(28);
    expect(second.x - (first.x + first.w)).toBe(12);
  });

  it('widens a one-lane canvas for ten routines', () => {
    const routines = Array.from({ length: 10 }, (_, k) => routine(`r${k}`, `routine_${k}`));
    const layout = layoutMap(mapOf({ tables: [table('o', 'a')], routines }));
    const pills = Object.values(layout.routines).sort((a, b) => a.x - b.x);
    expect(pills[0]!.x).toBe(28);
    pills.slice(1).forEach((pill, k) => expect(pill.x).toBe(pills[k]!.x + pills[k]!.w + 12));
    const last = pills[pills.length - 1]!;
    expect(layout.width).toBe(last.x + last.w + 28);
    expect(layout.width).toBeGreaterThan(292);
  });

  it('draws code edges from the pill bottom to the card top, reads before writes', () => {
    const layout = layoutMap(
      mapOf({ tables: [table('o', 'a'), table('p', 'a')], routines: [routine('r', 'sync', ['p'], ['o'])] }),
    );
    expect(layout.codeEdges.map((edge) => [edge.table, edge.write])).toEqual([
      ['p', false],
      ['o', true],
    ]);
    const pill = layout.routines.r!;
    const centre = pill.x + pill.w / 2;
    expect(layout.codeEdges[1]!.path).toBe(`M ${centre} 74 C ${centre} 112, 146 112, 146 150`);
  });

  it.each([
    [
      'a proven link across lanes',
      'o',
      'c',
      'e',
      'proven',
      'M 238 96 C 264 96, 264 96, 290 96',
      false,
      { x: 264, y: 96 },
    ],
    [
      'a guess drawn from the left end',
      'c',
      'o',
      null,
      null,
      'M 238 96 C 264 96, 264 96, 290 96',
      true,
      { x: 264, y: 96 },
    ],
    [
      'an assumed link in one lane loops right',
      'o',
      'p',
      'e',
      'assumed',
      'M 238 96 C 286.3 96, 286.3 182, 238 182',
      true,
      { x: 274.3, y: 139 },
    ],
  ])('%s', (_, from, to, edge, strength, path, dashed, mid) => {
    const tables = [table('o', 'a'), table('p', 'a'), table('c', 'b')];
    const layout = layoutMap(mapOf({ lanes: twoLanes, tables, links: [link('l', from, to, edge, strength)] }));
    expect(layout.links.l).toEqual({ path, dashed, mid });
  });

  it('leaves out a link whose end is not on the map', () => {
    const layout = layoutMap(mapOf({ tables: [table('o', 'a')], links: [link('l', 'o', 'gone')] }));
    expect(layout.links).toEqual({});
  });

  it('keeps a map without tables or lanes drawable', () => {
    const layout = layoutMap(mapOf({ lanes: [] }));
    expect([layout.width, layout.height, layout.hasLower]).toEqual([292, 126, false]);
  });
});

describe('table card lines', () => {
  it.each([
    [table('t', 'a', 'empty', { rows: 5 }), 'empty'],
    [table('t', 'a'), 'rows unknown'],
    [table('t', 'a', 'in_use', { rows: 1 }), '~1 row'],
    [table('t', 'a', 'legacy', { rows: 12345 }), '~12,345 rows · older'],
    [table('t', 'a', 'issue', { rows: 0 }), '~0 rows · issue'],
    [table('t', 'a', 'in_use', { rows: -1 }), 'rows unknown'],
    [table('t', 'a', 'legacy', { rows: -1 }), 'rows unknown · older'],
  ])('%#: %s', (card, line) => {
    expect(cardLine(card)).toBe(line);
  });

  it.each([
    [table('t', 'a', 'empty', { rows: 5 }), 'no rows'],
    [table('t', 'a', 'in_use', { rows: -1 }), 'rows unknown'],
    [table('t', 'a', 'in_use', { rows: 2500 }), '~2,500 rows'],
  ])('the inspector words %j as %s', (card, text) => {
    expect(rowsText(card)).toBe(text);
  });

  it('titles a card with its schema, name and note', () => {
    expect(cardTooltip(table('t', 'a', 'in_use', { schema: 'public', note: 'main' }))).toBe('public.t — main');
    expect(cardTooltip(table('t', 'a'))).toBe('t');
  });
});

describe('link labels in the picture', () => {
  const left = { x: 54, y: 150, w: 184, h: 56 };
  const right = { x: 290, y: 150, w: 184, h: 56 };
  const below = { x: 290, y: 236, w: 184, h: 56 };
  it.each([
    ['a label in the open stays', { x: 240, y: 100, w: 40, h: 14 }, [left, right], { x: 240, y: 100 }],
    // Wider than the gap between two cards side by side: lifted over the row, not pushed past a card.
    [
      'a label wider than the gap goes over the row',
      { x: 236, y: 157, w: 58, h: 14 },
      [left, right],
      { x: 236, y: 133 },
    ],
    ['a label under a card edge steps off it', { x: 471, y: 203, w: 58, h: 14 }, [right, below], { x: 477, y: 203 }],
    // Lifting it off the lower card would put it on the upper one: the way that clears both wins.
    [
      'between two stacked cards it goes beside them',
      { x: 300, y: 200, w: 40, h: 30 },
      [right, below],
      { x: 247, y: 200 },
    ],
  ])('%s', (_, label, cards, at) => {
    expect(clearOf(label, cards)).toMatchObject(at);
  });

  const overlapping = (a: Box, b: Box) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  // Two links crossing between the lanes share their middle: one label, the other's "?" and the other's label.
  const guess = { x: 255, y: 212, w: 18, h: 18 };
  it.each([
    [
      'two labels at one spot end up side by side',
      [
        { x: 240, y: 215, w: 30, h: 14 },
        { x: 240, y: 215, w: 40, h: 14 },
      ],
      [],
    ],
    ['a label over a "?" steps off it', [{ x: 245, y: 205, w: 40, h: 14 }], [guess]],
    [
      'labels crowding a "?" between two rows of cards',
      [
        { x: 246, y: 209, w: 34, h: 14 },
        { x: 239, y: 219, w: 50, h: 14 },
      ],
      [left, right, below, { ...left, y: 236 }, guess],
    ],
  ])('%s', (_, labels, obstacles) => {
    const placed = placeLabels(labels, obstacles);
    for (const [i, box] of placed.entries()) {
      expect(obstacles.filter((obstacle) => overlapping(box, obstacle))).toEqual([]);
      expect(placed.filter((other, k) => k !== i && overlapping(box, other))).toEqual([]);
    }
  });

  it('finds a spot around a label boxed in on every side', () => {
    const walls = [
      { x: 0, y: 0, w: 100, h: 40 },
      { x: 0, y: 60, w: 100, h: 40 },
      { x: 0, y: 40, w: 40, h: 20 },
      { x: 60, y: 40, w: 40, h: 20 },
    ];
    const box = clearOf({ x: 45, y: 44, w: 10, h: 12 }, walls);
    expect(walls.filter((wall) => overlapping(box, wall))).toEqual([]);
  });

  it('boxes each guess marker and issue badge', () => {
    const map = mapOf({
      lanes: twoLanes,
      tables: [table('o', 'a', 'issue'), table('c', 'b')],
      links: [link('l1', 'o', 'c', null, null), link('l2', 'c', 'o')],
    });
    const layout = layoutMap(map);
    const mid = layout.links.l1!.mid;
    expect(badgeBoxes(map, layout)).toEqual([
      { x: mid.x - 9, y: mid.y - 9, w: 18, h: 18 },
      { x: 54 + 184 - 4 - 8, y: 68 + 4 - 8, w: 16, h: 16 },
    ]);
  });

  it.each([
    ['labels inside leave the frame', [{ x: 100, y: 100, w: 50, h: 14 }], { x: 0, y: 0, w: 528, h: 300 }],
    ['a label past the right edge widens it', [{ x: 500, y: 100, w: 58, h: 14 }], { x: 0, y: 0, w: 570, h: 300 }],
    [
      'a label past the top and left moves its corner',
      [{ x: -20, y: -4, w: 58, h: 14 }],
      { x: -32, y: -16, w: 560, h: 316 },
    ],
  ])('%s', (_, labels, frame) => {
    expect(pictureFrame({ width: 528, height: 300 }, labels)).toEqual(frame);
  });
});
