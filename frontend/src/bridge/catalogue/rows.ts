// What the rows of every area share: the row builder, common options and argument shapes.

import type { CommandRow } from '../commandRows';
import type { LibraryHeader, XlsxColumn, LooseRecord } from '../types';

export type Rows = LooseRecord[];

export const kRetried = { retried: true } as const;
export const kConfirmFalse = { defaults: { confirmProduction: false } } as const;

export function row<const K extends readonly string[]>(
  command: string,
  keys: K,
  extra: Omit<CommandRow, 'command' | 'keys'> = {},
): CommandRow & { readonly keys: K } {
  return { command, keys, ...extra };
}

// Each column reduced to its name and type, "" when the type is unknown.
export function xlsxColumns(args: Record<string, unknown>): Record<string, unknown> {
  const columns = (args['columns'] as XlsxColumn[] | null) ?? [];
  return { ...args, columns: columns.map((column) => ({ name: column.name, dataType: column.dataType ?? '' })) };
}

// A given header carries lists for its parameters and extra lines.
export function libraryHeader(args: Record<string, unknown>): Record<string, unknown> {
  const header = args['header'] as LibraryHeader | null;
  if (header === null) return args;
  return { ...args, header: { ...header, params: header.params ?? [], extra: header.extra ?? [] } };
}

export function backupOptions(args: Record<string, unknown>): Record<string, unknown> {
  const options = args['options'] as { format: string } | null;
  return { ...args, options: { format: options?.format ?? null } };
}
