// What the connection form's parts share with its frame: the form's state, the error a field shows, and the line
// under the URL where a part reports what it did or what failed. The secrets are not here: they pass as models.
import { inject, provide, type ComputedRef, type InjectionKey } from 'vue';
import type { FormState } from '../formModel';

export interface FormMessage {
  tone: 'error' | 'warn' | 'ok';
  text: string;
}

export interface FormContext {
  state: FormState;
  engine: ComputedRef<string>;
  isNew: boolean;
  fieldError: (field: string) => string;
  say: (message: FormMessage) => void;
}

const kFormKey: InjectionKey<FormContext> = Symbol('connection form');

export function provideForm(context: FormContext): void {
  provide(kFormKey, context);
}

export function useForm(): FormContext {
  const context = inject(kFormKey);
  if (context === undefined) throw new Error('a connection form part used outside the form');
  return context;
}
