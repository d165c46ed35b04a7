// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { defaultGroups, effectiveAssistantModel, readGroup } from './settingsModel';

describe('readGroup', () => {
  // prettier-ignore
  it.each([
    ['appearance', { theme: 'nord', lightTheme: 'nord' }, { theme: 'nord', lightTheme: 'light', darkTheme: 'dark' }],
    ['appearance', { theme: 'no-such-theme', darkTheme: 'paper' }, { theme: 'dark', darkTheme: 'dark' }],
    ['appearance', { numberFormat: 'compact' }, { numberFormat: 'plain' }],
    ['appearance', { numberFormat: 'grouped', lightTheme: 'paper' }, { numberFormat: 'grouped', lightTheme: 'paper' }],
    ['general', { mysqlWarnings: null }, { mysqlWarnings: true }],
    ['general', { mysqlWarnings: false }, { mysqlWarnings: false }],
    ['assistant', { maxRows: 3 }, { maxRows: 100 }],
    ['assistant', { maxRows: 900 }, { maxRows: 100 }],
    ['assistant', { maxRows: 250 }, { maxRows: 250 }],
    ['assistant', { timeoutSecs: 5 }, { timeoutSecs: 15 }],
    ['assistant', { timeoutSecs: 1000 }, { timeoutSecs: 600 }],
    ['assistant', { timeoutSecs: 90.4 }, { timeoutSecs: 90 }],
    ['assistant', { timeoutSecs: 'soon' }, { timeoutSecs: 60 }],
    ['assistant', { model: 'gpt', effort: 'max' }, { model: 'opus', effort: 'medium' }],
    ['assistant', { allowProduction: 'yes', quick: 1, cliPath: 7 }, { allowProduction: false, quick: false, cliPath: '' }],
  ] as const)('%s %j loads with %j', (group, stored, expected) => {
    expect(readGroup(group, JSON.stringify(stored))).toMatchObject(expected);
  });

  it.each([null, '{not json', '42', '[1,2]', 'null'])('stored text %j gives the defaults', (text) => {
    expect(readGroup('rails', text)).toEqual(defaultGroups().rails);
  });

  it('keeps fields the defaults do not name', () => {
    expect(readGroup('rails', JSON.stringify({ futureRail: 'x', costGuardRows: 5 }))).toMatchObject({
      futureRail: 'x',
      costGuardRows: 5,
      warnNoWhere: true,
    });
  });
});

describe('effectiveAssistantModel', () => {
  it('quick mode stands for Sonnet at low effort', () => {
    const group = defaultGroups().assistant;
    expect(effectiveAssistantModel(group)).toEqual({ model: 'opus', effort: 'medium' });
    expect(effectiveAssistantModel({ ...group, quick: true })).toEqual({ model: 'sonnet', effort: 'low' });
  });
});
