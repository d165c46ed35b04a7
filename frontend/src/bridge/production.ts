// The confirm-and-repeat flow for changes on production connections, and the two
// guards that views hold to show its question.

import {
  computed,
  getCurrentInstance,
  inject,
  shallowRef,
  toValue,
  type ComputedRef,
  type InjectionKey,
  type MaybeRefOrGetter,
  type Ref,
} from 'vue';
import { needsProductionConfirmation } from './errors';

/** Sends the change with `confirmProduction` set to `confirm`. */
export type ProductionAction = (confirm: boolean) => Promise<unknown>;

/**
 * Runs a change with the right `confirmProduction` value. Answers true when the
 * change ran and false when the user declined; any other failure rejects.
 */
export async function withProductionConfirmation(
  isProduction: boolean,
  ask: () => Promise<boolean>,
  action: ProductionAction,
): Promise<boolean> {
  if (isProduction && !(await ask())) return false;
  try {
    await action(isProduction);
  } catch (error) {
    // A production flag the page already knew was asked about: no second round.
    if (!needsProductionConfirmation(error) || isProduction) throw error;
    if (!(await ask())) return false;
    await action(true);
  }
  return true;
}

/** What the guards need to know of a saved connection. */
export interface ConnectionFacts {
  id: string;
  name: string;
  isProduction: boolean;
  readOnly: boolean;
}

/** Where the guards read connections: the active one of this window, or one by id. */
export interface ConnectionFactsSource {
  active(): ConnectionFacts | null;
  byId(id: string): ConnectionFacts | null;
}

export const connectionFactsKey: InjectionKey<ConnectionFactsSource> = Symbol('connectionFacts');

// Without a provider the page knows of no production connection; the back end
// still refuses unconfirmed changes, and the guard then asks.
const kNoConnections: ConnectionFactsSource = { active: () => null, byId: () => null };

function injectedConnectionFacts(): ConnectionFactsSource {
  return getCurrentInstance() === null ? kNoConnections : inject(connectionFactsKey, kNoConnections);
}

export interface PendingQuestion<Q> {
  asking: Readonly<Ref<Q | null>>;
  ask(question: Q): Promise<boolean>;
  answer(yes: boolean): void;
}

// At most one open question; asking anew declines the open one first.
export function pendingQuestion<Q>(): PendingQuestion<Q> {
  const asking = shallowRef<Q | null>(null);
  let resolveOpen: ((yes: boolean) => void) | null = null;
  function answer(yes: boolean): void {
    const resolve = resolveOpen;
    resolveOpen = null;
    asking.value = null;
    resolve?.(yes);
  }
  function ask(question: Q): Promise<boolean> {
    answer(false);
    asking.value = question;
    return new Promise((resolve) => {
      resolveOpen = resolve;
    });
  }
  return { asking: computed(() => asking.value), ask, answer };
}

export interface ProductionGuard {
  isProduction: ComputedRef<boolean>;
  readOnly: ComputedRef<boolean>;
  /** The open question's text, or null. */
  asking: Readonly<Ref<string | null>>;
  answer(yes: boolean): void;
  /** Asks "<label> on a production connection?" first when the active connection is production. */
  write(label: string, action: ProductionAction): Promise<boolean>;
  /** Asks only when the back end demands a confirmation. */
  runAskingWhenNeeded(label: string, action: ProductionAction): Promise<boolean>;
}

/** The guard of the active connection (the Redis views). */
export function useProductionGuard(source: ConnectionFactsSource = injectedConnectionFacts()): ProductionGuard {
  const question = pendingQuestion<string>();
  const isProduction = computed(() => source.active()?.isProduction ?? false);
  const readOnly = computed(() => source.active()?.readOnly ?? false);
  const askAbout = (label: string) => () => question.ask(`${label} on a production connection?`);
  return {
    isProduction,
    readOnly,
    asking: question.asking,
    answer: question.answer,
    write: (label, action) => withProductionConfirmation(isProduction.value, askAbout(label), action),
    runAskingWhenNeeded: (label, action) => withProductionConfirmation(false, askAbout(label), action),
  };
}

/** A question to be confirmed by typing `expected`, the connection's name. */
export interface NamedQuestion {
  title: string;
  message: string;
  expected: string;
}

export interface NamedProductionGuard {
  conn: ComputedRef<ConnectionFacts | null>;
  isProduction: ComputedRef<boolean>;
  readOnly: ComputedRef<boolean>;
  asking: Readonly<Ref<NamedQuestion | null>>;
  answer(yes: boolean): void;
  write(title: string, message: string, action: ProductionAction): Promise<boolean>;
}

/** The guard of one named connection (routines, object scripts, comments). */
export function useNamedProductionGuard(
  connectionId: MaybeRefOrGetter<string>,
  source: ConnectionFactsSource = injectedConnectionFacts(),
): NamedProductionGuard {
  const question = pendingQuestion<NamedQuestion>();
  const conn = computed(() => source.byId(toValue(connectionId)));
  const isProduction = computed(() => conn.value?.isProduction ?? false);
  const readOnly = computed(() => conn.value?.readOnly ?? false);
  return {
    conn,
    isProduction,
    readOnly,
    asking: question.asking,
    answer: question.answer,
    write: (title, message, action) =>
      withProductionConfirmation(
        isProduction.value,
        () => question.ask({ title, message, expected: conn.value?.name ?? toValue(connectionId) }),
        action,
      ),
  };
}
