import { describe, expect, it } from 'vitest';
import {
  decide,
  guardedPlan,
  guardedRefusal,
  paramValuesOf,
  runGuarded,
  statementResult,
  type GuardedProposal,
  type GuardedRunner,
  type StatementResult,
  type StepQuestion,
} from './guardedRun';

const kRails = { warnNoWhere: true, warnDropTruncate: true, warnProductionWrites: true };

const ok = (affected = 0, rows: unknown[][] = []): StatementResult => ({
  ok: true,
  affected,
  columns: rows.length > 0 ? [{ name: 'n' }] : [],
  rows,
});
const fails = (error: string): StatementResult => ({ ok: false, error });

// A stand-in for the guarded tab: answers each statement from a table (default: done, 0 rows) and records what
// was sent and asked.
function standIn(answers: Record<string, StatementResult | 'throw'>, confirmAnswers: boolean[] = []) {
  const sent: string[] = [];
  const asked: StepQuestion[] = [];
  const runner: GuardedRunner = {
    exec: async (sql) => {
      sent.push(sql);
      const answer = answers[sql];
      if (answer === 'throw') throw new Error('bridge gone');
      return answer ?? ok();
    },
    confirm: async (question) => {
      asked.push(question);
      return confirmAnswers.shift() ?? true;
    },
  };
  return { runner, sent, asked };
}

const kThreeSteps: GuardedProposal = {
  title: 'Close stale orders',
  guardable: true,
  class: 'delete',
  steps: [
    { title: 'Mark', sql: "UPDATE orders SET state = 'closed' WHERE age > 30", class: 'write', expectedRows: 3 },
    { title: 'Purge', sql: "DELETE FROM orders WHERE state = 'closed'", class: 'delete', expectedRows: null },
  ],
  verifySql: 'SELECT count(*) AS n FROM orders',
};
const kUpdate = "UPDATE orders SET state = 'closed' WHERE age > 30";
const kDelete = "DELETE FROM orders WHERE state = 'closed'";
const kVerify = 'SELECT count(*) AS n FROM orders';

function plan(proposal: GuardedProposal, engine = 'postgres', isProduction = false) {
  return guardedPlan(proposal, { engine, name: 'Shop', isProduction }, kRails);
}

describe('runGuarded', () => {
  interface Case {
    name: string;
    proposal?: GuardedProposal;
    engine?: string;
    production?: boolean;
    acknowledged?: boolean;
    answers?: Record<string, StatementResult | 'throw'>;
    confirms?: boolean[];
    phase: string;
    reason: string | null;
    statuses: string[];
    sent: string[];
    rollbackError?: string | null;
  }
  const cases: Case[] = [
    {
      name: 'every step matches: the transaction waits for the user',
      answers: { [kUpdate]: ok(3), [kDelete]: ok(5), [kVerify]: ok(0, [[7]]) },
      phase: 'awaiting-decision',
      reason: null,
      statuses: ['done', 'done'],
      sent: ['BEGIN', kUpdate, kDelete, kVerify],
    },
    {
      name: 'a count that differs rolls everything back',
      answers: { [kUpdate]: ok(4) },
      phase: 'rolled-back',
      reason: 'Step 1 affected 4 rows, not the 3 expected — everything was rolled back.',
      statuses: ['mismatch', 'pending'],
      sent: ['BEGIN', kUpdate, 'ROLLBACK'],
    },
    {
      name: 'one row reads in the singular',
      answers: { [kUpdate]: ok(1) },
      phase: 'rolled-back',
      reason: 'Step 1 affected 1 row, not the 3 expected — everything was rolled back.',
      statuses: ['mismatch', 'pending'],
      sent: ['BEGIN', kUpdate, 'ROLLBACK'],
    },
    {
      name: 'a failing step sends ROLLBACK',
      answers: { [kUpdate]: ok(3), [kDelete]: fails('permission denied for table orders') },
      phase: 'failed',
      reason: 'Step 2 failed: permission denied for table orders — everything was rolled back.',
      statuses: ['done', 'failed'],
      sent: ['BEGIN', kUpdate, kDelete, 'ROLLBACK'],
    },
    {
      name: 'a failure without a message, and a ROLLBACK that fails too',
      answers: { [kUpdate]: fails(''), ROLLBACK: fails('connection reset') },
      phase: 'failed',
      reason: 'Step 1 failed: unknown error — everything was rolled back.',
      statuses: ['failed', 'pending'],
      sent: ['BEGIN', kUpdate, 'ROLLBACK'],
      rollbackError: 'connection reset',
    },
    {
      name: 'a runner that throws counts as a failure, and so does its ROLLBACK',
      answers: { [kUpdate]: 'throw', ROLLBACK: 'throw' },
      phase: 'failed',
      reason: 'Step 1 failed: bridge gone — everything was rolled back.',
      statuses: ['failed', 'pending'],
      sent: ['BEGIN', kUpdate, 'ROLLBACK'],
      rollbackError: 'bridge gone',
    },
    {
      name: 'a BEGIN that fails opened nothing',
      answers: { BEGIN: fails('not connected') },
      phase: 'failed',
      reason: 'BEGIN failed: not connected',
      statuses: ['pending', 'pending'],
      sent: ['BEGIN'],
    },
    {
      name: 'a failing verify query rolls back',
      answers: { [kUpdate]: ok(3), [kVerify]: fails('relation "orderz" does not exist') },
      phase: 'failed',
      reason: 'The verify query failed: relation "orderz" does not exist — everything was rolled back.',
      statuses: ['done', 'done'],
      sent: ['BEGIN', kUpdate, kDelete, kVerify, 'ROLLBACK'],
    },
    {
      name: 'declining the severe question of step 2 rolls back step 1 too',
      production: true,
      answers: { [kUpdate]: ok(3) },
      confirms: [true, false],
      phase: 'rolled-back',
      reason: 'Step 2 was not confirmed — everything was rolled back.',
      statuses: ['done', 'declined'],
      sent: ['BEGIN', kUpdate, 'ROLLBACK'],
    },
    {
      name: 'MySQL without the DDL acknowledgement sends nothing',
      engine: 'mysql',
      proposal: { guardable: true, steps: [{ sql: 'ALTER TABLE t ADD COLUMN c int', class: 'ddl' }] },
      phase: 'failed',
      reason: 'On MySQL, DDL commits implicitly — acknowledge that before running.',
      statuses: ['pending'],
      sent: [],
    },
    {
      name: 'MySQL with the acknowledgement starts its own way; a ddl count is not compared',
      engine: 'mysql',
      acknowledged: true,
      proposal: { guardable: true, steps: [{ sql: 'ALTER TABLE t ADD COLUMN c int', class: 'ddl', expectedRows: 2 }] },
      phase: 'awaiting-decision',
      reason: null,
      statuses: ['done'],
      sent: ['START TRANSACTION', 'ALTER TABLE t ADD COLUMN c int'],
    },
    {
      name: 'SQL Server: BEGIN TRANSACTION, and a GO line splits a step whose counts add up',
      engine: 'mssql',
      answers: { 'UPDATE t SET a = 1 WHERE id = 1': ok(1), 'UPDATE t SET a = 2 WHERE id = 2': ok(1) },
      proposal: {
        guardable: true,
        steps: [
          {
            sql: 'UPDATE t SET a = 1 WHERE id = 1\nGO\nUPDATE t SET a = 2 WHERE id = 2',
            class: 'write',
            expectedRows: 2,
          },
        ],
      },
      phase: 'awaiting-decision',
      reason: null,
      statuses: ['done'],
      sent: ['BEGIN TRANSACTION', 'UPDATE t SET a = 1 WHERE id = 1', 'UPDATE t SET a = 2 WHERE id = 2'],
    },
    {
      name: 'a step of only a comment is skipped; without steps the whole SQL is one step',
      proposal: { guardable: true, class: 'write', sql: '-- nothing here', verifySql: null },
      phase: 'awaiting-decision',
      reason: null,
      statuses: ['pending'],
      sent: ['BEGIN'],
    },
  ];
  it.each(cases)('$name', async (test) => {
    const { runner, sent } = standIn(test.answers ?? {}, [...(test.confirms ?? [])]);
    const outcome = await runGuarded(
      plan(test.proposal ?? kThreeSteps, test.engine, test.production),
      runner,
      test.acknowledged ?? false,
    );
    expect(outcome.phase).toBe(test.phase);
    expect(outcome.reason).toBe(test.reason);
    expect(outcome.steps.map((step) => step.status)).toEqual(test.statuses);
    expect(sent).toEqual(test.sent);
    expect(outcome.rollbackError).toBe(test.rollbackError ?? null);
  });

  it('keeps the counts and the verify rows, and asks the typed name for a severe step only', async () => {
    const { runner, asked } = standIn({ [kUpdate]: ok(3), [kDelete]: ok(2), [kVerify]: ok(0, [[5]]) });
    const outcome = await runGuarded(plan(kThreeSteps, 'postgres', true), runner, false);
    expect(outcome.steps.map((step) => step.affected)).toEqual([3, 2]);
    expect(outcome.verify?.rows).toEqual([[5]]);
    expect(asked).toHaveLength(2);
    expect(asked[1]).toMatchObject({ typed: true, title: 'Write on PRODUCTION', expected: 'Shop' });
    expect(asked[1]?.message).toBe(`Step 2: Write on PRODUCTION:\n  ${kDelete}\n\nThis runs against “Shop”.`);

    // Elsewhere a DELETE without WHERE asks the plain question.
    const plain = standIn({});
    await runGuarded(
      plan({ guardable: true, steps: [{ sql: 'DELETE FROM orders', class: 'delete' }] }),
      plain.runner,
      false,
    );
    expect(plain.asked).toEqual([
      expect.objectContaining({ typed: false, title: 'No WHERE clause', confirmLabel: 'Run this step' }),
    ]);
  });
});

describe('guardedRefusal', () => {
  const shop = { name: 'Shop', readOnly: false };
  it.each<[string, GuardedProposal, Parameters<typeof guardedRefusal>[1], string | null]>([
    ['a guardable proposal on an open connection', { guardable: true }, { connection: shop, openInWindow: true }, null],
    [
      'a deleted connection comes first',
      { guardable: false },
      { connection: null, openInWindow: false },
      'This connection no longer exists.',
    ],
    [
      'not open in this window before read-only',
      { guardable: true },
      { connection: { name: 'Shop', readOnly: true }, openInWindow: false },
      "“Shop” isn't open in this window — connect to it first, then run this again.",
    ],
    [
      'read-only before not guardable',
      { guardable: false },
      { connection: { name: 'Shop', readOnly: true }, openInWindow: true },
      '“Shop” is a read-only connection: the server refuses changes.',
    ],
    [
      'not guardable',
      {},
      { connection: shop, openInWindow: true },
      "This SQL manages its own transaction, so it can't be run guarded — open it in the editor instead.",
    ],
  ])('%s', (_name, proposal, target, expected) => {
    expect(guardedRefusal(proposal, target)).toBe(expected);
  });
});

describe('statementResult', () => {
  const run = (fields: Record<string, unknown>) => ({ status: 'done', columns: [], rows: [], ...fields });
  it.each<[string, ReturnType<typeof run>[], boolean, StatementResult]>([
    [
      'no run after a lost session',
      [],
      true,
      fails('the connection was lost (the server rolled the transaction back)'),
    ],
    ['no run at all', [], false, fails("the statement didn't run")],
    ['a failed run', [run({ status: 'error', error: 'deadlock detected' })], false, fails('deadlock detected')],
    ['a failed run without a message', [run({ status: 'error' })], false, fails('query failed')],
    [
      'several result sets: counts add up, the last one with columns is kept',
      [
        run({ affectedRows: 2, columns: [{ name: 'a' }], rows: [[1]] }),
        run({ affectedRows: 3, columns: [{ name: 'b' }], rows: [[2]] }),
        run({ affectedRows: null }),
      ],
      false,
      { ok: true, affected: 5, columns: [{ name: 'b' }], rows: [[2]] },
    ],
  ])('%s', (_name, runs, lost, expected) => {
    expect(statementResult(runs, lost)).toEqual(expected);
  });
});

describe('decide', () => {
  it.each<[string, boolean, StatementResult, string, string]>([
    ['commit', true, ok(), 'committed', 'Committed.'],
    ['roll back', false, ok(), 'rolled-back-by-user', 'Rolled back — nothing changed.'],
    ['a failing commit', true, fails('could not serialize access'), 'failed', 'could not serialize access'],
    ['a failure without a message', false, fails(''), 'failed', 'failed'],
  ])('%s', async (_name, commit, answer, phase, message) => {
    const { runner, sent } = standIn({ COMMIT: answer, ROLLBACK: answer });
    expect(await decide(runner, commit)).toEqual({ phase, message });
    expect(sent).toEqual([commit ? 'COMMIT' : 'ROLLBACK']);
  });
});

it('an empty parameter stands for NULL', () => {
  expect(paramValuesOf({ id: '7', note: '' })).toEqual({
    id: { type: 'auto', value: '7' },
    note: { type: 'null', value: null },
  });
});
