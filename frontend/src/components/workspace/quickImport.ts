// The sidebar's quick import of a CSV, JSON or SQL file into a table: the dialog filter, the production
// question and the text of a finished import.

import type { FileFilter } from '../../bridge/types';

export type QuickImportFormat = 'csv' | 'json' | 'sql';

export const kQuickImports: readonly { format: QuickImportFormat; label: string }[] = [
  { format: 'csv', label: 'From CSV…' },
  { format: 'json', label: 'From JSON…' },
  { format: 'sql', label: 'From SQL Dump…' },
];

export function quickImportFilter(format: QuickImportFormat): FileFilter {
  return { name: format.toUpperCase(), extensions: [format] };
}

export interface ProductionQuestion {
  title: string;
  message: string;
  expected: string;
  confirmLabel: string;
}

/** The typed-name question asked before a quick import on a production connection. */
export function productionQuestion(format: QuickImportFormat, table: string, connection: string): ProductionQuestion {
  if (format === 'sql')
    return {
      title: 'Run SQL file on PRODUCTION',
      message:
        `This runs every statement in the file against the PRODUCTION database “${connection}” — ` +
        'schema changes and data changes included.',
      expected: connection,
      confirmLabel: 'Run file',
    };
  return {
    title: `Import into ${table} on PRODUCTION`,
    message: `This inserts every row of the file into “${table}” on the PRODUCTION database “${connection}”.`,
    expected: connection,
    confirmLabel: 'Import',
  };
}

export interface QuickImportReply {
  inserted?: number;
  statements?: number;
  transactional?: boolean;
  note?: string;
}

const grouped = (value: number) => value.toLocaleString('en-US');

/** The toast, and the job's summary, of a finished quick import. */
export function quickImportSummary(format: QuickImportFormat, reply: QuickImportReply, table: string): string {
  if (format !== 'sql') return `Imported ${grouped(reply.inserted ?? 0)} row(s) into ${table}`;
  let text = `${grouped(reply.statements ?? reply.inserted ?? 0)} statement(s) executed`;
  if (reply.transactional === true) text += ' in one transaction';
  if (reply.note) text += `. ${reply.note}`;
  return text;
}

/** The file's own name, for the job's label "{file name} → {table name}". */
export function fileNameOf(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}
