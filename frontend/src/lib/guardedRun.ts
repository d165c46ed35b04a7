// The assistant's proposed change run in one transaction that only the user ends:
// BEGIN, each step under the safety rails with its row count checked, the verify
// query, then the user's COMMIT or ROLLBACK. Every way out before that decision
// sends ROLLBACK, so a failure never leaves the transaction open. The statements
// go through a runner the dialog gives (the "Guarded" query tab), which keeps
// this module free of stores.

import { plural } from './engines';
import { dangerModeFor, dangerWarnings, type DangerRails } from './sql/dangers';
import { splitOptionsFor, splitStatements } from './sql/statements';

export type StatementClass = 'read' | 'write' | 'delete' | 'ddl';

/** The fields of a proposal card's payload that the guarded run reads. */
export interface GuardedProposal {
  title?: string | null;
  sql?: string | null;
  class?: string | null;
  steps?: { title?: string | null; sql?: string | null; class?: string | null; expectedRows?: number | null }[] | null;
  verifySql?: string | null;
  params?: Record<string, string> | null;
  guardable?: boolean | null;
}

export interface PlanStep {
  title: string;
  sql: string;
  class: StatementClass;
  expectedRows: number | null;
}

export interface GuardedPlan {
  engine: string;
  connectionName: string;
  isProduction: boolean;
  steps: PlanStep[];
  verifySql: string | null;
  rails: DangerRails;
}

export type StepStatus = 'pending' | 'running' | 'done' | 'mismatch' | 'failed' | 'declined';

export interface StepState {
  status: StepStatus;
  affected: number | null;
  error: string | null;
}

export interface StatementRows {
  columns: { name: string; dataType?: string | null }[];
  rows: unknown[][];
}

export interface RunOutcome {
  phase: 'failed' | 'rolled-back' | 'awaiting-decision';
  steps: StepState[];
  reason: string | null;
  verify: StatementRows | null;
  rollbackError: string | null;
}

/** One statement's end as the runner reports it. */
export type StatementResult = ({ ok: true; affected: number } & StatementRows) | { ok: false; error: string };

export interface StepQuestion {
  /** The user types the connection's name to confirm (a severe warning). */
  typed: boolean;
  title: string;
  message: string;
  expected?: string;
  confirmLabel: string;
}

export interface GuardedRunner {
  exec(sql: string): Promise<StatementResult>;
  confirm(question: StepQuestion): Promise<boolean>;
}

/** What the refusals read about the connection the run is for. */
export interface RunTarget {
  /** Null once the saved connection is gone. */
  connection: { name: string; readOnly?: boolean | null } | null;
  openInWindow: boolean;
}

function asClass(value: unknown): StatementClass {
  return value === 'read' || value === 'write' || value === 'delete' ? value : 'ddl';
}

const orUnknown = (error: string | null | undefined) => (error && error.trim() !== '' ? error : 'unknown error');

/** Why the run can't start, checked in this order; null when it can. */
export function guardedRefusal(proposal: GuardedProposal, target: RunTarget): string | null {
  const { connection } = target;
  if (connection === null) return 'This connection no longer exists.';
  if (!target.openInWindow)
    return `“${connection.name}” isn't open in this window — connect to it first, then run this again.`;
  if (connection.readOnly === true)
    return `“${connection.name}” is a read-only connection: the server refuses changes.`;
  if (proposal.guardable !== true) {
    return "This SQL manages its own transaction, so it can't be run guarded — open it in the editor instead.";
  }
  return null;
}

/** The proposal's steps, or one step of the whole proposal when it has none. */
export function guardedPlan(
  proposal: GuardedProposal,
  connection: { engine: string; name: string; isProduction?: boolean | null },
  rails: DangerRails,
): GuardedPlan {
  const given = Array.isArray(proposal.steps) ? proposal.steps : [];
  const steps: PlanStep[] =
    given.length > 0
      ? given.map((step, index) => ({
          title: step.title?.trim() || `Step ${index + 1}`,
          sql: String(step.sql ?? ''),
          class: asClass(step.class),
          expectedRows: typeof step.expectedRows === 'number' ? step.expectedRows : null,
        }))
      : [
          {
            title: proposal.title?.trim() || 'Step 1',
            sql: String(proposal.sql ?? ''),
            class: asClass(proposal.class),
            expectedRows: null,
          },
        ];
  const verify = proposal.verifySql?.trim() ?? '';
  return {
    engine: connection.engine,
    connectionName: connection.name,
    isProduction: connection.isProduction === true,
    steps,
    verifySql: verify === '' ? null : verify,
    rails,
  };
}

/** MySQL commits implicitly on DDL: such a plan runs only once the user said they know. */
export function needsDdlAcknowledgement(plan: GuardedPlan): boolean {
  return plan.engine === 'mysql' && plan.steps.some((step) => step.class === 'ddl');
}

export function beginStatement(engine: string): string {
  return engine === 'mysql' ? 'START TRANSACTION' : engine === 'mssql' ? 'BEGIN TRANSACTION' : 'BEGIN';
}

export function pendingSteps(plan: GuardedPlan): StepState[] {
  return plan.steps.map(() => ({ status: 'pending', affected: null, error: null }));
}

export function stepStatements(plan: GuardedPlan, step: PlanStep): string[] {
  return splitStatements(step.sql, splitOptionsFor(plan.engine))
    .map((piece) => piece.text.trim())
    .filter((text) => text !== '');
}

/** The question the safety rails ask before step `number`, or null when they ask none. */
export function stepQuestion(plan: GuardedPlan, number: number, statements: readonly string[]): StepQuestion | null {
  const warning = dangerWarnings(statements, plan.rails, plan.isProduction, dangerModeFor(plan.engine));
  if (warning === null) return null;
  const message = `Step ${number}: ${warning.message}`;
  if (!warning.severe) return { typed: false, title: warning.title, message, confirmLabel: 'Run this step' };
  return {
    typed: true,
    title: warning.title,
    message: `${message}\n\nThis runs against “${plan.connectionName}”.`,
    expected: plan.connectionName,
    confirmLabel: 'Run this step',
  };
}

/** Sends ROLLBACK; answers its error, or null when it went through. */
export async function rollBack(runner: GuardedRunner): Promise<string | null> {
  try {
    const result = await runner.exec('ROLLBACK');
    return result.ok ? null : result.error || 'ROLLBACK failed';
  } catch (error) {
    return error instanceof Error && error.message ? error.message : 'ROLLBACK failed';
  }
}

async function execSafely(runner: GuardedRunner, sql: string): Promise<StatementResult> {
  try {
    return await runner.exec(sql);
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}

/**
 * Runs the plan up to the user's decision. `steps` is updated as the run goes
 * (the dialog shows it); the outcome holds the same array.
 */
export async function runGuarded(
  plan: GuardedPlan,
  runner: GuardedRunner,
  acknowledged: boolean,
  steps: StepState[] = pendingSteps(plan),
): Promise<RunOutcome> {
  const outcome = (phase: RunOutcome['phase'], reason: string | null, verify: StatementRows | null = null) => ({
    phase,
    steps,
    reason,
    verify,
    rollbackError: null as string | null,
  });
  const rolledBack = async (phase: RunOutcome['phase'], reason: string, verify: StatementRows | null = null) => {
    const ended = outcome(phase, reason, verify);
    ended.rollbackError = await rollBack(runner);
    return ended;
  };

  if (needsDdlAcknowledgement(plan) && !acknowledged) {
    return outcome('failed', 'On MySQL, DDL commits implicitly — acknowledge that before running.');
  }
  const begun = await execSafely(runner, beginStatement(plan.engine));
  // A BEGIN that failed opened nothing to roll back.
  if (!begun.ok) return outcome('failed', `BEGIN failed: ${orUnknown(begun.error)}`);

  for (const [index, step] of plan.steps.entries()) {
    const number = index + 1;
    const state = steps[index] as StepState;
    const statements = stepStatements(plan, step);
    if (statements.length === 0) continue;
    const question = stepQuestion(plan, number, statements);
    if (question !== null && !(await runner.confirm(question))) {
      state.status = 'declined';
      return rolledBack('rolled-back', `Step ${number} was not confirmed — everything was rolled back.`);
    }
    state.status = 'running';
    let affected = 0;
    for (const sql of statements) {
      const result = await execSafely(runner, sql);
      if (!result.ok) {
        state.status = 'failed';
        state.error = orUnknown(result.error);
        return rolledBack('failed', `Step ${number} failed: ${state.error} — everything was rolled back.`);
      }
      affected += result.affected;
    }
    state.affected = affected;
    const counted = step.class === 'write' || step.class === 'delete';
    if (counted && step.expectedRows !== null && affected !== step.expectedRows) {
      state.status = 'mismatch';
      return rolledBack(
        'rolled-back',
        `Step ${number} affected ${plural(affected, 'row')}, not the ${step.expectedRows} expected — everything was rolled back.`,
      );
    }
    state.status = 'done';
  }

  if (plan.verifySql === null) return outcome('awaiting-decision', null);
  const verified = await execSafely(runner, plan.verifySql);
  if (!verified.ok) {
    return rolledBack('failed', `The verify query failed: ${orUnknown(verified.error)} — everything was rolled back.`);
  }
  return outcome('awaiting-decision', null, { columns: verified.columns, rows: verified.rows });
}

export type DecisionPhase = 'committed' | 'rolled-back-by-user' | 'failed';

/** The user's COMMIT or ROLLBACK of an open guarded transaction. */
export async function decide(
  runner: GuardedRunner,
  commit: boolean,
): Promise<{ phase: DecisionPhase; message: string }> {
  const result = await execSafely(runner, commit ? 'COMMIT' : 'ROLLBACK');
  if (!result.ok) return { phase: 'failed', message: result.error || 'failed' };
  return commit
    ? { phase: 'committed', message: 'Committed.' }
    : { phase: 'rolled-back-by-user', message: 'Rolled back — nothing changed.' };
}

export function rollbackFailedText(error: string): string {
  return `The ROLLBACK failed too (${error}) — check the “Guarded” tab before doing anything else.`;
}

/** The runs one statement left in its tab, read as that statement's end. */
export function statementResult(
  runs: readonly {
    status: string;
    error?: string | null;
    affectedRows?: number | null;
    columns: StatementRows['columns'];
    rows: unknown[][];
  }[],
  sessionLost: boolean,
): StatementResult {
  if (runs.length === 0) {
    return {
      ok: false,
      error: sessionLost
        ? 'the connection was lost (the server rolled the transaction back)'
        : "the statement didn't run",
    };
  }
  const failed = runs.find((run) => run.status === 'error');
  if (failed) return { ok: false, error: failed.error || 'query failed' };
  const withColumns = [...runs].reverse().find((run) => run.columns.length > 0);
  return {
    ok: true,
    affected: runs.reduce((sum, run) => sum + (run.affectedRows ?? 0), 0),
    columns: withColumns?.columns ?? [],
    rows: withColumns?.rows ?? [],
  };
}

/** The guarded tab's parameter values: an empty value stands for NULL. */
export function paramValuesOf(params: GuardedProposal['params']): Record<string, { type: string; value: unknown }> {
  const values: Record<string, { type: string; value: unknown }> = {};
  for (const [name, value] of Object.entries(params ?? {})) {
    values[name] = value === '' ? { type: 'null', value: null } : { type: 'auto', value };
  }
  return values;
}
