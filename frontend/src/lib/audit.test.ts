import { describe, expect, it } from 'vitest';
import {
  actorLabel,
  auditFilter,
  classLabel,
  emptyAuditFilter,
  exportFileName,
  retentionValid,
  outcomeText,
  verificationText,
  whatText,
} from './audit';

describe('the audit filter', () => {
  it.each([
    [{}, {}],
    [
      { connectionId: 'c1', actor: 'mcp', cls: 'ddl', outcome: 'error' },
      { connectionId: 'c1', actor: 'mcp', class: 'ddl', outcome: 'error' },
    ],
    [{ text: '   ' }, {}],
    [{ text: ' users ' }, { text: 'users' }],
    [
      { fromDay: '2024-03-01', toDay: '2024-03-01' },
      { from: '2024-03-01T00:00:00.000Z', to: '2024-03-02T00:00:00.000Z' },
    ],
    [{ toDay: '2024-12-31' }, { to: '2025-01-01T00:00:00.000Z' }],
    [{ fromDay: '2024-3-1', toDay: '2024-03' }, {}],
    // A day that does not exist filters nothing rather than rolling over into March.
    [{ fromDay: '2026-02-30', toDay: '2026-04-31' }, {}],
    [{ productionOnly: true }, { productionOnly: true }],
  ])('sends only what is set (%#)', (set, sent) => {
    expect(auditFilter({ ...emptyAuditFilter(), ...set })).toEqual(sent);
  });
});

describe('labels', () => {
  it.each([
    ['gui', 'You'],
    ['gui:guarded', 'You (guarded run)'],
    ['assistant', 'Assistant'],
    ['cli', 'Command line'],
    ['mcp:Cursor', 'AI agent: Cursor'],
    ['job', 'job'],
  ])('actor %s reads %s', (actor, label) => {
    expect(actorLabel(actor)).toBe(label);
  });

  it('names the classes', () => {
    expect([classLabel('ddl'), classLabel('tx'), classLabel('write'), classLabel('odd')]).toEqual([
      'DDL',
      'transaction',
      'write',
      'odd',
    ]);
  });

  it('shows SQL, else detail, else action, on one line cut after 160 characters', () => {
    const base = { seq: 1, ts: '', actor: 'gui', class: 'write', action: 'run', outcome: 'ok', hash: '' };
    expect(whatText({ ...base, sql: 'update  t\n set a = ?' }).short).toBe('update t set a = ?');
    expect(whatText({ ...base, detail: 'restore of x' }).short).toBe('restore of x');
    expect(whatText(base).short).toBe('run');
    const long = whatText({ ...base, sql: 'x'.repeat(200) });
    expect([long.short.length, long.full.length]).toEqual([161, 200]);
  });
});

describe('verification', () => {
  it.each([
    [{ ok: true, records: 0, problems: [] }, 'The log is empty.'],
    [{ ok: false, records: 0, problems: ['a', 'b'] }, 'Problems: 2'],
    [{ ok: true, records: 12345, problems: [] }, 'Verified: 12,345 records, chain intact.'],
    [
      { ok: true, records: 3, problems: [], startsAfterRetention: true },
      'Verified: 3 records, chain intact (older months removed by retention).',
    ],
    [
      { ok: false, records: 1200, problems: ['seq 7: hash'] },
      '1 problem in 1,200 records — the log was changed outside Pelmar or damaged.',
    ],
    [
      { ok: false, records: 9, problems: ['did not finish'], unfinished: [4] },
      '1 action did not finish (Pelmar stopped while it ran); the chain of 9 records is intact.',
    ],
    [
      { ok: false, records: 9, problems: ['did not finish', 'seq 7: hash'], unfinished: [4] },
      '2 problems in 9 records — the log was changed outside Pelmar or damaged.',
    ],
  ])('reads %j as %s', (result, text) => {
    expect(verificationText(result).text).toBe(text);
  });

  it('lists the first eight problems', () => {
    const problems = Array.from({ length: 10 }, (_, index) => `p${index}`);
    const shown = verificationText({ ok: false, records: 20, problems });
    expect(shown.text.startsWith('10 problems in 20 records')).toBe(true);
    expect(shown.problems).toEqual(problems.slice(0, 8));
  });
});

describe('settings and export', () => {
  it.each([
    [30, true],
    [3650, true],
    [29, false],
    [4000, false],
    [Number.NaN, false],
    ['90', false],
  ])('a retention of %j days is valid: %s', (days, valid) => {
    expect(retentionValid(days)).toBe(valid);
  });

  it('proposes a dated file name', () => {
    expect(exportFileName(new Date('2026-12-17T23:30:00Z'))).toBe('pelmar-audit-2026-12-17.csv');
  });
});

describe('outcome', () => {
  it.each([
    [{ seq: 4, outcome: 'started' }, [4], 'did not finish'],
    [{ seq: 4, outcome: 'started' }, [], 'started'],
    [{ seq: 5, outcome: 'error' }, [5], 'error'],
  ])('shows %j with unfinished %j as %s', (record, unfinished, text) => {
    expect(outcomeText(record, unfinished)).toBe(text);
  });
});
