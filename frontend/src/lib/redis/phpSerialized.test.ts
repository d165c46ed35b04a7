import { describe, expect, it } from 'vitest';
import { readPhpSerialized } from './phpSerialized';

describe('readPhpSerialized', () => {
  it.each([
    ['i:42;', 42],
    ['b:1;', true],
    ['d:-INF;', -Infinity],
    ['s:5:"héll";', 'héll'],
    ['a:2:{i:0;s:1:"a";i:1;s:1:"b";}', ['a', 'b']],
    ['a:2:{s:4:"name";s:3:"Ada";s:3:"age";i:36;}', { name: 'Ada', age: 36 }],
    [
      'O:4:"User":2:{s:7:"\u0000*\u0000name";s:3:"Ada";s:8:"\u0000User\u0000id";i:7;}',
      { __class: 'User', name: 'Ada', id: 7 },
    ],
    ['a:1:{s:1:"p";s:12:"a:1:{i:0;N;}";}', { p: [null] }],
  ])('%s', (text, value) => {
    expect(readPhpSerialized(text)).toEqual(value);
  });

  it.each(['hello', 'i:42', 'i:42;x', 's:9:"short";', 'a:1:{i:0;}', '{"json": 1}', 'b:2;'])('refuses %s', (text) => {
    expect(readPhpSerialized(text)).toBeNull();
  });
});
