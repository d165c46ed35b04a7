// What waits in each connection's message box before it is sent: the draft, a prompt queued by another view, the
// attached records and files, and a request for the box to take the focus.

import { reactive, ref } from 'vue';
import { addPending, kMaxPendingFiles, type AttachmentRecord, type PendingFile } from '../../lib/assistant/attachments';

export function useComposer() {
  const drafts = reactive<Record<string, string>>({});
  const queued = reactive<Record<string, string>>({});
  const pending = reactive<Record<string, AttachmentRecord[]>>({});
  const pendingFiles = reactive<Record<string, PendingFile[]>>({});
  const focusTick = ref(0);

  function setDraft(connId: string, text: string): void {
    if (text === '') delete drafts[connId];
    else drafts[connId] = text;
  }

  function queuePrompt(connId: string, prompt: string): void {
    queued[connId] = prompt;
  }

  function takeQueued(connId: string): string | null {
    const prompt = queued[connId] ?? null;
    delete queued[connId];
    return prompt;
  }

  const requestFocus = () => void focusTick.value++;

  function attach(connId: string, attachment: AttachmentRecord): void {
    pending[connId] = addPending(pending[connId] ?? [], attachment);
  }

  function detach(connId: string, index: number): void {
    const list = pending[connId];
    if (list === undefined) return;
    list.splice(index, 1);
    if (list.length === 0) delete pending[connId];
  }

  const clearPending = (connId: string) => void delete pending[connId];
  const pendingFor = (connId: string) => pending[connId] ?? [];

  function addFiles(connId: string, files: readonly PendingFile[]): void {
    pendingFiles[connId] = [...(pendingFiles[connId] ?? []), ...files].slice(0, kMaxPendingFiles);
  }

  function removeFile(connId: string, fileId: string): void {
    const left = (pendingFiles[connId] ?? []).filter((file) => file.id !== fileId);
    if (left.length === 0) delete pendingFiles[connId];
    else pendingFiles[connId] = left;
  }

  const filesFor = (connId: string) => pendingFiles[connId] ?? [];

  /** Empties the box's records and files once they were sent. */
  function dropAttached(connId: string): void {
    delete pending[connId];
    delete pendingFiles[connId];
  }

  function forgetComposer(connId: string): void {
    dropAttached(connId);
    delete queued[connId];
    delete drafts[connId];
  }

  return {
    drafts,
    queued,
    pending,
    pendingFiles,
    focusTick,
    setDraft,
    queuePrompt,
    takeQueued,
    requestFocus,
    attach,
    detach,
    clearPending,
    pendingFor,
    addFiles,
    removeFile,
    filesFor,
    dropAttached,
    forgetComposer,
  };
}
