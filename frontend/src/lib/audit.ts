// The audit log view's filter, labels and texts.

import { calendarDay } from './calendarDay';
import { safeFileName } from './fileNames';

export interface AuditFilterState {
  connectionId: string;
  actor: string;
  cls: string;
  outcome: string;
  text: string;
  fromDay: string;
  toDay: string;
  productionOnly: boolean;
}

export interface AuditSettingsValue {
  enabled: boolean;
  includeReads: boolean;
  includeAgentReads: boolean;
  retentionDays: number;
}

export interface AuditRecord {
  seq: number;
  ts: string;
  actor: string;
  connectionId?: string | null;
  name?: string | null;
  isProduction?: boolean;
  class: string;
  action: string;
  sql?: string | null;
  detail?: string | null;
  error?: string | null;
  rows?: number | null;
  durationMs?: number | null;
  outcome: string;
  hash: string;
}

export interface AuditVerification {
  ok: boolean;
  records: number;
  problems: string[];
  startsAfterRetention?: boolean;
  // Seqs of started actions with no outcome record (each is among the problems too).
  unfinished?: number[];
}

export const kAuditPage = 200;

export const kWho: readonly [string, string][] = [
  ['', 'Anyone'],
  ['gui', 'You (the app)'],
  ['gui:guarded', 'Guarded runs'],
  ['assistant', 'Assistant'],
  ['mcp', 'AI agents (MCP)'],
  ['cli', 'Command line'],
];

export const kActions: readonly [string, string][] = [
  ['', 'Any action'],
  ['write', 'Writes'],
  ['delete', 'Deletes'],
  ['ddl', 'Schema / DDL'],
  ['tx', 'Transactions'],
  ['admin', 'Admin (sessions, restore)'],
  ['export', 'Exports and backups'],
  ['read', 'Reads'],
  ['audit', 'Audit log changes'],
];

export const kOutcomes: readonly [string, string][] = [
  ['', 'Any outcome'],
  ['ok', 'Succeeded'],
  ['error', 'Failed'],
  ['cancelled', 'Cancelled'],
  ['abandoned', 'Abandoned'],
  ['started', 'Started'],
];

export function emptyAuditFilter(connectionId: string | null = null): AuditFilterState {
  return {
    connectionId: connectionId ?? '',
    actor: '',
    cls: '',
    outcome: '',
    text: '',
    fromDay: '',
    toDay: '',
    productionOnly: false,
  };
}

/** The filter the back end gets: only the members that are set; `to` is the midnight after the last day. */
export function auditFilter(state: AuditFilterState): Record<string, string | boolean> {
  const filter: Record<string, string | boolean> = {};
  if (state.connectionId) filter['connectionId'] = state.connectionId;
  if (state.actor) filter['actor'] = state.actor;
  if (state.cls) filter['class'] = state.cls;
  if (state.outcome) filter['outcome'] = state.outcome;
  if (state.text.trim() !== '') filter['text'] = state.text.trim();
  const from = calendarDay(state.fromDay);
  if (from) filter['from'] = from.toISOString();
  const to = calendarDay(state.toDay);
  if (to) filter['to'] = new Date(to.getTime() + 86_400_000).toISOString();
  if (state.productionOnly) filter['productionOnly'] = true;
  return filter;
}

export function filterSet(state: AuditFilterState): boolean {
  return Object.keys(auditFilter(state)).length > 0;
}

export function actorLabel(actor: string): string {
  switch (actor) {
    case 'gui':
      return 'You';
    case 'gui:guarded':
      return 'You (guarded run)';
    case 'assistant':
      return 'Assistant';
    case 'cli':
      return 'Command line';
    default:
      return actor.startsWith('mcp:') ? `AI agent: ${actor.slice(4)}` : actor;
  }
}

const kClassLabels: Readonly<Record<string, string>> = { ddl: 'DDL', tx: 'transaction' };

export function classLabel(cls: string): string {
  return kClassLabels[cls] ?? cls;
}

const english = (value: number) => value.toLocaleString('en-US');

/** The verification line, and the problems to list under it (the first eight) when the chain is broken. */
export function verificationText(result: AuditVerification): { text: string; problems: string[] } {
  if (result.records === 0)
    return result.ok
      ? { text: 'The log is empty.', problems: [] }
      : { text: `Problems: ${english(result.problems.length)}`, problems: result.problems.slice(0, 8) };
  if (result.ok) {
    const retention = result.startsAfterRetention ? ' (older months removed by retention)' : '';
    return { text: `Verified: ${english(result.records)} records, chain intact${retention}.`, problems: [] };
  }
  const count = result.problems.length;
  const unfinished = result.unfinished?.length ?? 0;
  if (unfinished === count) {
    return {
      text: `${english(count)} action${count === 1 ? '' : 's'} did not finish (Pelmar stopped while ${count === 1 ? 'it' : 'they'} ran); the chain of ${english(result.records)} records is intact.`,
      problems: result.problems.slice(0, 8),
    };
  }
  return {
    text: `${english(count)} problem${count === 1 ? '' : 's'} in ${english(result.records)} records — the log was changed outside Pelmar or damaged.`,
    problems: result.problems.slice(0, 8),
  };
}

/** The "what" column: SQL, else detail, else action; one line, cut after 160 characters. */
export function whatText(record: AuditRecord): { short: string; full: string } {
  const full = (record.sql || record.detail || record.action || '').replace(/\s+/g, ' ').trim();
  return { short: full.length > 160 ? `${full.slice(0, 160)}…` : full, full };
}

export function exportFileName(now: Date = new Date()): string {
  return `${safeFileName(`pelmar-audit-${now.toISOString().slice(0, 10)}`, 'pelmar-audit')}.csv`;
}

export function retentionValid(days: unknown): boolean {
  return typeof days === 'number' && Number.isFinite(days) && days >= 30 && days <= 3650;
}

export function recordTime(ts: string): string {
  const date = new Date(ts);
  return Number.isNaN(date.getTime()) ? ts : date.toLocaleString();
}

// The outcome shown for a record: a start the verification found no outcome for did not finish.
export function outcomeText(record: { seq: number; outcome: string }, unfinished: readonly number[]): string {
  if (record.outcome !== 'started') return record.outcome;
  return unfinished.includes(record.seq) ? 'did not finish' : 'started';
}
