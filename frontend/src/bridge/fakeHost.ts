// A stand-in for the program's window in tests: records every message the page
// posts and answers it with `answer`.

import type { NativeHost } from './native';

export type Message = { kind: string; [key: string]: unknown };

export interface FakeHost extends NativeHost {
  messages: Message[];
}

export const ok = (value: unknown) => ({ ok: true, value });
export const failed = (error: unknown) => ({ ok: false, error });

export function fakeHost(answer: (message: Message) => unknown = () => ok(null), label?: string): FakeHost {
  const messages: Message[] = [];
  const host: FakeHost = {
    messages,
    webkit: {
      messageHandlers: {
        pelmar: {
          postMessage: async (message: unknown) => {
            messages.push(message as Message);
            return answer(message as Message);
          },
        },
      },
    },
  };
  if (label !== undefined) host.__PELMAR_LABEL__ = label;
  return host;
}
