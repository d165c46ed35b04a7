// What a finished statement did besides its result: opened or ended a
// transaction, or changed the schema.

import { statementParts } from './dangers';
import { cleanedText, splitAtSemicolons, type TextOptions } from './textPasses';

export type TxEffect = 'begin' | 'end' | null;

function optionsFor(mode: string): TextOptions {
  return mode === 'mysql' ? { hashComments: true, backslashEscapes: true } : { dollarQuotes: mode !== 'mssql' };
}

// BEGIN followed by one of these (or nothing) starts a transaction; any other second word opens a block.
const kBeginTransactionWords = new Set([
  '',
  'work',
  'transaction',
  'tran',
  'isolation',
  'read',
  'not',
  'deferrable',
  'immediate',
  'exclusive',
  'deferred',
]);
const kImplicitCommitWords = new Set(['create', 'alter', 'drop', 'truncate', 'rename']);

function pieceEffect(words: string[], mode: string): TxEffect {
  const [first = '', second = '', third = ''] = words;
  if ((first === 'begin' && kBeginTransactionWords.has(second)) || (first === 'start' && second === 'transaction')) {
    return words.slice(1).some((word) => word === 'commit' || word === 'rollback') ? 'end' : 'begin';
  }
  if (first === 'end' || first === 'abort') return 'end';
  if (first === 'commit') return second === 'and' && third === 'chain' ? null : 'end';
  if (first === 'rollback') {
    if (second === 'to' || (second === 'and' && third === 'chain')) return null;
    if ((second === 'tran' || second === 'transaction') && third !== '' && third !== 'commit' && third !== 'rollback') {
      return null;
    }
    return 'end';
  }
  if (mode === 'mysql' && kImplicitCommitWords.has(first)) return 'end';
  return null;
}

/** "begin" when the statement leaves a transaction open, "end" when it finishes one, else null. */
export function transactionEffect(statement: string, mode: string): TxEffect {
  const options = optionsFor(mode);
  let depth = 0;
  let effect: TxEffect = null;
  for (const piece of splitAtSemicolons(cleanedText(statement, options), options)) {
    const words = piece
      .toLowerCase()
      .split(/[\s;]+/u)
      .filter((word) => word !== '');
    const [first = '', second = ''] = words;
    if (first === 'begin' && !kBeginTransactionWords.has(second)) {
      if (!words.includes('end')) depth++;
      continue;
    }
    if (first === 'end' && depth > 0) {
      depth--;
      continue;
    }
    // Only pieces that begin or end a transaction decide; the last one wins.
    effect = pieceEffect(words, mode) ?? effect;
  }
  return effect;
}

const kSchemaStarts = /^(?:create|drop|alter|rename|exec|execute|call)\b/i;
const kSchemaObjects =
  /\b(?:create|drop|alter|rename)\s+(?:\w+\s+){0,3}(?:table|view|index|function|procedure|proc|trigger|schema|type|sequence)\b/i;

/** Whether the statement may have changed the schema (the sidebar is refreshed after it). */
export function changesSchema(statement: string, mode: string): boolean {
  const parts = statementParts(cleanedText(statement, optionsFor(mode)));
  const main = (parts[parts.length - 1] ?? '').trim();
  if (kSchemaStarts.test(main)) return true;
  if (/^select\b/i.test(main) && /\binto\s+[\p{L}_#@"`[]/iu.test(main)) return true;
  return kSchemaObjects.test(main);
}
