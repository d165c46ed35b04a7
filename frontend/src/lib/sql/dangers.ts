// The questions asked before a run: statements that change every row, drop data,
// or write to a production database.

import { blankCommentsAndStrings, cleanedText, splitAtSemicolons, stripComments, trimmedSlice } from './textPasses';
import type { TextOptions } from './textPasses';

export type DangerMode = 'mysql' | 'mssql' | 'other';

export interface DangerWarning {
  title: string;
  message: string;
  severe: boolean;
}

/** The `rails` settings these checks read; a switch that is not false is on. */
export interface DangerRails {
  warnNoWhere?: boolean;
  warnDropTruncate?: boolean;
  warnProductionWrites?: boolean;
}

export function dangerModeFor(engine: string): DangerMode {
  return engine === 'mysql' ? 'mysql' : engine === 'mssql' ? 'mssql' : 'other';
}

function textOptions(mode: DangerMode): TextOptions {
  return mode === 'mysql' ? { hashComments: true, backslashEscapes: true } : { dollarQuotes: mode === 'other' };
}

const kRoutineDefinition = /^\s*(?:create|alter)\s+(?:or\s+replace\s+)?(?:proc|procedure|function|trigger)\b/i;
const kMssqlStarters = new Set([
  'insert',
  'update',
  'delete',
  'merge',
  'truncate',
  'drop',
  'alter',
  'create',
  'exec',
  'execute',
  'grant',
  'revoke',
  'deny',
]);
const kMssqlWholeStatements = new Set(['grant', 'revoke', 'deny', 'merge', 'create', 'alter']);

/** Cuts a SQL Server batch before each statement keyword at parenthesis depth 0. */
export function splitMssqlKeywords(text: string): string[] {
  const blanked = blankCommentsAndStrings(text);
  const starts: number[] = [];
  let depth = 0;
  let first = '';
  let previous = '';
  const wordPattern = /[\p{L}\p{N}_$]+|[()]/gu;
  for (let match = wordPattern.exec(blanked); match !== null; match = wordPattern.exec(blanked)) {
    const token = match[0];
    if (token === '(') depth++;
    else if (token === ')') depth = Math.max(0, depth - 1);
    else {
      const word = token.toLowerCase();
      const before = blanked[match.index - 1];
      const isName = before === '@' || before === '#' || before === '.' || before === '[';
      if (starts.length === 0) {
        starts.push(match.index);
        first = word;
      } else if (
        !isName &&
        depth === 0 &&
        kMssqlStarters.has(word) &&
        !kMssqlWholeStatements.has(first) &&
        previous !== 'then' &&
        !((word === 'exec' || word === 'execute') && first === 'insert')
      ) {
        starts.push(match.index);
        first = word;
      }
      previous = isName ? '' : word;
    }
  }
  if (starts.length === 0) return text.trim() === '' ? [] : [text.trim()];
  return starts
    .map((start, index) => trimmedSlice(text, start, starts[index + 1] ?? text.length)?.text ?? '')
    .filter((piece) => piece !== '');
}

/** The statements that the checks look at one by one. */
export function checkedPieces(statement: string, mode: DangerMode): string[] {
  const options = textOptions(mode);
  if (kRoutineDefinition.test(stripComments(statement, options))) return [statement.trim()];
  const pieces = splitAtSemicolons(statement, options);
  return mode === 'mssql' ? pieces.flatMap(splitMssqlKeywords) : pieces;
}

const kExplainAnalyze = /^\s*explain\s+(?:analy[sz]e\b(?:\s+verbose\b)?|\(([^)]*)\))/i;

function withoutExplainAnalyze(text: string): string {
  const match = kExplainAnalyze.exec(text);
  if (!match) return text;
  if (match[1] !== undefined && !/\banaly[sz]e\b/i.test(match[1])) return text;
  return text.slice(match[0].length);
}

// The offset after the parenthesised group opening at `open`, or -1 when it never closes.
function groupEnd(text: string, open: number): number {
  let depth = 0;
  for (let index = open; index < text.length; index++) {
    if (text[index] === '(') depth++;
    else if (text[index] === ')' && --depth === 0) return index + 1;
  }
  return -1;
}

const kCteHead = /^\s*(?:[\p{L}\p{N}_$]+|"[^"]*"|`[^`]*`|\[[^\]]*\])\s*/u;

/**
 * The parts of a cleaned statement: itself, or, after a WITH, each common table
 * expression's body (recursively) and the main statement.
 */
export function statementParts(cleaned: string): string[] {
  const text = withoutExplainAnalyze(cleaned).trim();
  const withMatch = /^with\s+(?:recursive\s+)?/i.exec(text);
  if (!withMatch) return [text];
  const parts: string[] = [];
  let rest = text.slice(withMatch[0].length);
  for (;;) {
    const head = kCteHead.exec(rest);
    if (!head) return [text];
    rest = rest.slice(head[0].length);
    if (rest.startsWith('(')) {
      const end = groupEnd(rest, 0);
      if (end < 0) return [text];
      rest = rest.slice(end);
    }
    const as = /^\s*as\s+(?:(?:not\s+)?materialized\s+)?/i.exec(rest);
    if (!as) return [text];
    rest = rest.slice(as[0].length);
    if (!rest.startsWith('(')) return [text];
    const end = groupEnd(rest, 0);
    if (end < 0) return [text];
    parts.push(...statementParts(rest.slice(1, end - 1)));
    rest = rest.slice(end);
    const comma = /^\s*,/.exec(rest);
    if (!comma) break;
    rest = rest.slice(comma[0].length);
  }
  parts.push(rest.trim());
  return parts;
}

function firstWord(part: string): string {
  return (/^[\s(]*([\p{L}_]+)/u.exec(part)?.[1] ?? '').toLowerCase();
}

function hasTopLevelWhere(part: string): boolean {
  let depth = 0;
  const pattern = /[()]|\bwhere\b/gi;
  for (let match = pattern.exec(part); match !== null; match = pattern.exec(part)) {
    if (match[0] === '(') depth++;
    else if (match[0] === ')') depth = Math.max(0, depth - 1);
    else if (depth === 0) return true;
  }
  return false;
}

const kWriteWords = new Set([
  'insert',
  'update',
  'delete',
  'alter',
  'drop',
  'create',
  'truncate',
  'replace',
  'grant',
  'revoke',
  'deny',
  'rename',
  'call',
  'exec',
  'execute',
  'load',
  'merge',
  'copy',
  'do',
]);

interface Rule {
  title: string;
  severe: boolean;
  applies(rails: DangerRails, isProduction: boolean): boolean;
  matches(part: string): boolean;
}

const kRules: readonly Rule[] = [
  {
    title: 'No WHERE clause — affects EVERY row',
    severe: false,
    applies: (rails) => rails.warnNoWhere !== false,
    matches: (part) => ['update', 'delete'].includes(firstWord(part)) && !hasTopLevelWhere(part),
  },
  {
    title: 'DROP / TRUNCATE / RENAME — hard to undo',
    severe: true,
    applies: (rails) => rails.warnDropTruncate !== false,
    matches: (part) => {
      const word = firstWord(part);
      return ['drop', 'truncate', 'rename'].includes(word) || (word === 'alter' && /\bdrop\b/i.test(part));
    },
  },
  {
    title: 'Write on PRODUCTION',
    severe: true,
    applies: (rails, isProduction) => isProduction && rails.warnProductionWrites !== false,
    matches: (part) => kWriteWords.has(firstWord(part)),
  },
];

const kListedOffenders = 30;
const kOffenderChars = 160;

function offenderLine(statement: string): string {
  const collapsed = statement.replace(/\s+/gu, ' ').trim();
  const cut = collapsed.length > kOffenderChars ? `${collapsed.slice(0, kOffenderChars)}…` : collapsed;
  return `  ${cut}`;
}

function warningText(title: string, offenders: string[]): string {
  const lines = offenders.slice(0, kListedOffenders).map(offenderLine).join(';\n');
  const more = offenders.length > kListedOffenders ? `\n  … and ${offenders.length - kListedOffenders} more` : '';
  return `${title}:\n${lines}${more}`;
}

/** What to ask before running `statements`, or null when nothing needs asking. */
export function dangerWarnings(
  statements: readonly string[],
  rails: DangerRails,
  isProduction: boolean,
  mode: DangerMode,
): DangerWarning | null {
  const rules = kRules.filter((rule) => rule.applies(rails, isProduction));
  if (rules.length === 0) return null;
  const options = textOptions(mode);
  const offenders = new Map<Rule, string[]>(rules.map((rule) => [rule, []]));
  for (const statement of statements) {
    for (const piece of checkedPieces(statement, mode)) {
      const parts = statementParts(cleanedText(piece, options));
      for (const rule of rules) if (parts.some((part) => rule.matches(part))) offenders.get(rule)?.push(piece);
    }
  }
  const found = rules.filter((rule) => (offenders.get(rule) ?? []).length > 0);
  if (found.length === 0) return null;
  const only = found.length === 1 ? (found[0] as Rule) : null;
  return {
    title: only ? (only.title.split(' — ')[0] as string) : 'Review dangerous statements',
    message: found.map((rule) => warningText(rule.title, offenders.get(rule) ?? [])).join('\n\n'),
    severe: found.some((rule) => rule.severe),
  };
}
