// Commands are declared as data (name, argument keys, defaults, retry); the
// functions the page calls are derived from those rows here.

import { retryOnConnectionLoss } from './errors';

export interface CommandRow {
  readonly command: string;
  /**
   * Argument keys in the order of the function's parameters. A key ending in "?"
   * is left out of the object when it has no value or is an empty list; any
   * other key without a value is sent as its default, else as null.
   */
  readonly keys: readonly string[];
  readonly defaults?: Readonly<Record<string, unknown>>;
  /** Keys sent as null when they are given an empty list. */
  readonly nullWhenEmpty?: readonly string[];
  /** Repeated once when the database connection dropped under the call. */
  readonly retried?: boolean;
  /** The last adjustment of the argument object, for rows whose keys carry a rule. */
  readonly shape?: (args: Record<string, unknown>) => Record<string, unknown>;
}

type ParamTuple<F> = F extends (...args: infer P) => unknown ? Required<P> : never;
type KeyTuple<P extends readonly unknown[]> = { readonly [I in keyof P]: string };

/** A row whose key list has exactly as many keys as the function has parameters. */
export type RowFor<F> = CommandRow & { readonly keys: KeyTuple<ParamTuple<F>> };
export type RowsFor<T> = { readonly [F in keyof T]: RowFor<T[F]> };

export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

function hasValue(value: unknown): boolean {
  return value !== undefined && value !== null && !(Array.isArray(value) && value.length === 0);
}

// Defaults are shared by every call: each gets its own copy of an object or list.
function defaultFor(commandRow: CommandRow, key: string): unknown {
  const defaults = commandRow.defaults ?? {};
  if (!(key in defaults)) return null;
  const value = defaults[key];
  return typeof value === 'object' && value !== null ? structuredClone(value) : value;
}

/** The argument object of one call, from the row and the values of the parameters. */
export function buildArgs(commandRow: CommandRow, values: readonly unknown[]): Record<string, unknown> {
  const args: Record<string, unknown> = {};
  commandRow.keys.forEach((marked, index) => {
    const value = values[index];
    if (marked.endsWith('?')) {
      if (hasValue(value)) args[marked.slice(0, -1)] = value;
      return;
    }
    if (value === undefined) {
      args[marked] = defaultFor(commandRow, marked);
    } else if (commandRow.nullWhenEmpty?.includes(marked) && Array.isArray(value) && value.length === 0) {
      args[marked] = null;
    } else {
      args[marked] = value;
    }
  });
  return commandRow.shape === undefined ? args : commandRow.shape(args);
}

/** The function for one row: builds the arguments once and hands them to `invoke`. */
export function bindCommand(commandRow: CommandRow, invoke: Invoke): (...values: unknown[]) => Promise<unknown> {
  return (...values) => {
    const args = buildArgs(commandRow, values);
    const call = () => invoke(commandRow.command, args);
    return commandRow.retried === true ? retryOnConnectionLoss(call) : call();
  };
}

/** An object of functions, one per row, typed by the interface the rows were checked against. */
export function bindCommands<T>(rows: RowsFor<T>, invoke: Invoke): T {
  const bound: Record<string, unknown> = {};
  for (const [name, commandRow] of Object.entries(rows) as [string, CommandRow][]) {
    bound[name] = bindCommand(commandRow, invoke);
  }
  return bound as T;
}
