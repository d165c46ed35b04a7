import { describe, expect, it } from 'vitest';
import { pressMovesWindow } from './dragRegion';

function pressOn(html: string, selector: string, button = 0) {
  const host = document.createElement('header');
  host.innerHTML = html;
  const target = host.querySelector(selector) ?? host;
  return pressMovesWindow({ button, target });
}

describe('pressMovesWindow', () => {
  it.each([
    ['the bare header', '<span>t</span>', 'header', 0, true],
    ['a title text', '<span class="t">Orders</span>', '.t', 0, true],
    ['a button', '<button><i class="i"></i></button>', 'button', 0, false],
    ['an icon inside a button', '<button><i class="i"></i></button>', '.i', 0, false],
    ['a link', '<a href="#">x</a>', 'a', 0, false],
    ['the right button on the title', '<span class="t">x</span>', '.t', 2, false],
  ])('%s', (_name, html, selector, button, moves) => {
    expect(pressOn(html, selector, button)).toBe(moves);
  });
});
