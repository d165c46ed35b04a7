// Where a popover goes beside its anchor, kept 8 px inside the window.

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Placement {
  left: number;
  top: number | null;
  bottom: number | null;
  width: number;
  maxHeight: number;
}

const kMargin = 8;

export function placePopover(
  anchor: Rect,
  view: { width: number; height: number },
  options: { width: number; align: 'start' | 'end'; gap: number; contentHeight: number },
): Placement {
  const width = Math.min(options.width, view.width - 2 * kMargin);
  const edge = options.align === 'start' ? anchor.left : anchor.right - width;
  const left = Math.max(kMargin, Math.min(edge, view.width - width - kMargin));
  const below = view.height - anchor.bottom - options.gap - kMargin;
  const above = anchor.top - options.gap - kMargin;
  const openAbove = options.contentHeight > below && above > below;
  const room = openAbove ? above : below;
  return {
    left,
    width,
    top: openAbove ? null : anchor.bottom + options.gap,
    bottom: openAbove ? view.height - anchor.top + options.gap : null,
    maxHeight: Math.max(120, room),
  };
}
