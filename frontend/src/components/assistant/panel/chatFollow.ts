// Whether the chat was within 80 pixels of its end at its last scroll: kept from scroll events, so that a streamed
// answer's every delta does not make the page lay the chat out again just to ask. A scroll event of the panel's own
// scroll to the end keeps it (the answer may have grown by more than that before the event came), and scrolling to the
// end follows again even when the chat did not move.
import { nextTick, ref } from 'vue';

export function useChatFollow() {
  const chat = ref<HTMLElement | null>(null);
  let following = true;
  let followFrame: number | null = null;
  let scrolledTo = -1;

  function nearEnd(): boolean {
    const el = chat.value;
    return el === null || el.scrollHeight - el.scrollTop - el.clientHeight <= 80;
  }

  function onChatScroll(): void {
    const el = chat.value;
    if (el !== null && scrolledTo >= 0 && el.scrollTop >= scrolledTo - 1) return;
    scrolledTo = -1;
    following = nearEnd();
  }

  function toEnd(): void {
    const el = chat.value;
    if (el === null) return;
    el.scrollTop = el.scrollHeight;
    scrolledTo = el.scrollTop;
    following = true;
  }

  // One scroll to the end per frame, however many changes arrived in it.
  function followEnd(): void {
    if (!following || followFrame !== null) return;
    followFrame = requestAnimationFrame(() => {
      followFrame = null;
      if (following) toEnd();
    });
  }

  async function scrollToEnd(): Promise<void> {
    await nextTick();
    toEnd();
  }

  function stopFollowing(): void {
    if (followFrame !== null) cancelAnimationFrame(followFrame);
  }

  return { chat, onChatScroll, followEnd, scrollToEnd, stopFollowing };
}
