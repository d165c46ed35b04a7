// The notices the main and the detached assistant window show at their top: what the back end found wrong with the
// program itself (its data folder, its room endpoint, a room file), kept there until dismissed. Most are found while
// the program starts, before this page listens, so the page asks for the list as well as hearing each change.

import { defineStore } from 'pinia';
import { ref } from 'vue';
import { api, errorText, listen } from '../bridge/commands';
import type { WindowNotice, WindowNoticeList } from '../bridge/types';
import { useToastStore } from './toast';

export const kNoticesChangedEvent = 'notices:changed';

export const useWindowNoticesStore = defineStore('windowNotices', () => {
  const notices = ref<WindowNotice[]>([]);
  // Answers and events can cross: the newest list wins, whichever came first.
  let version = -1;
  let started: Promise<void> | undefined;

  function take(list: WindowNoticeList): void {
    // Anything but a list (a host that answers something else) changes nothing.
    if (typeof list?.version !== 'number' || !Array.isArray(list.notices) || list.version <= version) return;
    version = list.version;
    notices.value = list.notices;
  }

  function start(): Promise<void> {
    // Listening first: a notice added between the answer and the subscription is heard.
    started ??= listen<WindowNoticeList>(kNoticesChangedEvent, (event) => take(event.payload))
      .then(() => api.windowNotices())
      .then(take)
      .catch((error: unknown) => {
        useToastStore().error(errorText(error));
      });
    return started;
  }

  async function dismiss(id: string): Promise<void> {
    try {
      await api.dismissWindowNotice(id);
      notices.value = notices.value.filter((notice) => notice.id !== id);
    } catch (error) {
      useToastStore().error(errorText(error));
    }
  }

  return { notices, start, dismiss };
});
