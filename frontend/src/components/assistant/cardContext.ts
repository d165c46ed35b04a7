// What the assistant panel gives the cards inside it, and the save and copy steps
// every card shares.

import { inject, type InjectionKey, type Ref } from 'vue';
import { errorText, pickSavePath } from '../../bridge/commands';
import { useToastStore } from '../../stores/toast';

export interface CardContext {
  connectionId: Ref<string | null>;
  /** Asks for the copy-to-connection dialog with the SQL; absent where the panel has none. */
  copyTo: ((connectionId: string, sql: string) => void) | null;
}

export const kCardContext: InjectionKey<CardContext> = Symbol('aiCardContext');

export function useCardContext(): CardContext {
  return inject(kCardContext, { connectionId: { value: null } as Ref<string | null>, copyTo: null });
}

export interface SaveRequest {
  title: string;
  defaultPath: string;
  filter: { name: string; extensions: string[] };
  /** Writes the file; answers the success toast. */
  write: (path: string) => Promise<string>;
  /** Turns a failure into the toast's text. */
  failure?: (message: string) => string;
}

/** The save dialog, then the write; a cancelled dialog writes nothing and says nothing. */
export async function saveThroughDialog(request: SaveRequest): Promise<void> {
  const toast = useToastStore();
  try {
    const path = await pickSavePath({
      title: request.title,
      defaultPath: request.defaultPath,
      filters: [request.filter],
    });
    if (path === null) return;
    toast.success(await request.write(path));
  } catch (failure) {
    const message = errorText(failure);
    toast.error(request.failure ? request.failure(message) : message);
  }
}

/** Copies the text; toasts `done` or "Couldn't copy: <message>". */
export async function copyText(text: string, done: string): Promise<void> {
  const toast = useToastStore();
  try {
    if (navigator.clipboard === undefined) throw new Error('the clipboard is not available');
    await navigator.clipboard.writeText(text);
    toast.success(done);
  } catch (failure) {
    toast.error(`Couldn't copy: ${errorText(failure)}`);
  }
}
