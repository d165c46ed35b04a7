// The production guard of the Redis views: a write on a production connection waits for the connection's
// name to be typed, as SQL writes do; the back end refuses an unconfirmed change all the same.

import { computed, type ComputedRef, type Ref } from 'vue';
import {
  pendingQuestion,
  withProductionConfirmation,
  type NamedQuestion,
  type ProductionAction,
} from '../../bridge/production';
import { useConnectionsStore } from '../../stores/connections';

export interface RedisGuard {
  isProduction: ComputedRef<boolean>;
  readOnly: ComputedRef<boolean>;
  asking: Readonly<Ref<NamedQuestion | null>>;
  answer(yes: boolean): void;
  /** Asks first on a production connection. */
  write(label: string, action: ProductionAction): Promise<boolean>;
  /** Asks only when the back end demands it (the console). */
  runAskingWhenNeeded(label: string, action: ProductionAction): Promise<boolean>;
}

export function useRedisGuard(connId: () => string): RedisGuard {
  const connections = useConnectionsStore();
  const config = computed(() => connections.byId(connId()));
  const isProduction = computed(() => config.value?.isProduction === true);
  const readOnly = computed(() => config.value?.readOnly === true);
  const question = pendingQuestion<NamedQuestion>();
  const ask = (label: string) => () =>
    question.ask({
      title: 'Write on PRODUCTION',
      message: `${label} on a production connection?`,
      expected: String(config.value?.name ?? connId()),
    });
  return {
    isProduction,
    readOnly,
    asking: question.asking,
    answer: question.answer,
    write: (label, action) => withProductionConfirmation(isProduction.value, ask(label), action),
    runAskingWhenNeeded: (label, action) => withProductionConfirmation(false, ask(label), action),
  };
}
