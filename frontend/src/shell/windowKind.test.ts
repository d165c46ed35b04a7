// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { rootKindForLabel, windowOwner } from './windowKind';

describe('rootKindForLabel', () => {
  it.each([
    ['main', 'main'],
    ['win-1a2b', 'main'],
    ['assistant-main', 'assistant'],
    ['assistant-win-3', 'assistant'],
    ['tab__main__3', 'tab'],
    ['tab__win-3__1', 'tab'],
    ['doc__4', 'doc'],
    ['smap__2', 'story'],
    ['something-else', 'main'],
    ['assistant', 'main'],
    ['tab_main', 'main'],
  ])('%s shows the %s root', (label, kind) => {
    expect(rootKindForLabel(label)).toBe(kind);
  });
});

describe('windowOwner', () => {
  it.each([
    ['tab__main__3', 'main'],
    ['tab__win-7__2', 'win-7'],
    ['tab__a__b__c', 'a__b'],
    ['tab__solo', 'solo'],
    ['tab____3', '__3'],
    ['assistant-main', 'main'],
    ['assistant-win-2', 'win-2'],
    ['doc__1', 'doc__1'],
    ['smap__1', 'smap__1'],
    ['win-9', 'win-9'],
    ['main', 'main'],
  ])('%s belongs to %s', (label, owner) => {
    expect(windowOwner(label)).toBe(owner);
  });
});
