// Follows a pointer pressed on an element until it is let go: `onMove` gets the distance moved since the press.
export function followPointerDrag(event: PointerEvent, onMove: (distance: { x: number; y: number }) => void): void {
  const handle = event.currentTarget as HTMLElement;
  handle.setPointerCapture?.(event.pointerId);
  const startX = event.clientX;
  const startY = event.clientY;
  const move = (moved: PointerEvent) => onMove({ x: moved.clientX - startX, y: moved.clientY - startY });
  const end = () => {
    handle.removeEventListener('pointermove', move);
    handle.removeEventListener('pointerup', end);
    handle.removeEventListener('pointercancel', end);
  };
  handle.addEventListener('pointermove', move);
  handle.addEventListener('pointerup', end);
  handle.addEventListener('pointercancel', end);
}
