// The window's long operations (exports, imports, copies, comparisons, backups
// and restores) as the back end reports them through the "job:*" events, with
// the tray's progress, rate and status line.

import { defineStore } from 'pinia';
import { ref } from 'vue';
import { api, errorText, listen } from '../bridge/commands';

export type JobKind = 'export' | 'import' | 'copy' | 'compare' | 'backup' | 'restore';
export type JobStatus = 'running' | 'done' | 'error' | 'cancelled';

export interface JobEntry {
  id: string;
  kind: JobKind;
  label: string;
  status: JobStatus;
  rows: number;
  bytes: number;
  totalBytes?: number | null;
  totalRows?: number | null;
  rejected: number;
  phase: string;
  startedAt: number;
  endedAt?: number;
  result?: unknown;
  error?: string;
  summary?: string;
}

type Payload = Record<string, unknown>;

const kNamedKinds: readonly JobKind[] = ['import', 'copy', 'compare', 'backup', 'restore'];
export const kJobEvents = ['job:started', 'job:progress', 'job:done', 'job:error'] as const;

/** A random UUID where the page has one, else "job-" with the time and a random part in base 36. */
export function newJobId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const random = Math.random().toString(36).slice(2, 10).padEnd(8, '0');
  return `job-${Date.now().toString(36)}-${random}`;
}

export function newJobEntry(id: string, kind: JobKind, label: string, now: number): JobEntry {
  return { id, kind, label, status: 'running', rows: 0, bytes: 0, rejected: 0, phase: 'starting', startedAt: now };
}

/** Applies a progress payload to a running entry; totals are copied whenever their key is there, so null clears them. */
export function applyProgress(entry: JobEntry, payload: Payload): void {
  if (entry.status !== 'running') return;
  for (const key of ['rows', 'bytes', 'rejected'] as const) {
    const value = payload[key];
    if (typeof value === 'number') entry[key] = value;
  }
  for (const key of ['totalBytes', 'totalRows'] as const) {
    if (key in payload) {
      const value = payload[key];
      entry[key] = typeof value === 'number' ? value : null;
    }
  }
  if (typeof payload.phase === 'string' && payload.phase !== '') entry.phase = payload.phase;
}

/** Only a running entry settles; whatever comes first decides. */
export function settle(entry: JobEntry, status: Exclude<JobStatus, 'running'>, fields: Partial<JobEntry>, now: number) {
  if (entry.status !== 'running') return;
  Object.assign(entry, fields, { status, endedAt: now });
}

export function jobPercent(entry: JobEntry): number | null {
  if (entry.status === 'done') return 100;
  if ((entry.totalBytes ?? 0) > 0) return Math.min(100, Math.floor((entry.bytes * 100) / entry.totalBytes!));
  if ((entry.totalRows ?? 0) > 0) return Math.min(100, Math.floor((entry.rows * 100) / entry.totalRows!));
  return null;
}

export function jobRate(entry: JobEntry, now: number): number {
  const seconds = ((entry.endedAt ?? now) - entry.startedAt) / 1000;
  return seconds > 0.2 ? Math.round(entry.rows / seconds) : 0;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(0)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

export function jobStatusLine(entry: JobEntry, now: number): string {
  const count = (value: number) => value.toLocaleString();
  switch (entry.status) {
    case 'running': {
      const parts = [`${count(entry.rows)} rows`];
      if (entry.totalBytes != null) parts.push(`${formatBytes(entry.bytes)} of ${formatBytes(entry.totalBytes)}`);
      const rate = jobRate(entry, now);
      if (rate !== 0) parts.push(`${count(rate)} rows/s`);
      if (entry.rejected !== 0) parts.push(`${count(entry.rejected)} rejected`);
      return parts.join(' · ');
    }
    case 'done':
      if (entry.summary) return entry.summary;
      return `${count(entry.rows)} rows${entry.rejected !== 0 ? ` · ${count(entry.rejected)} rejected` : ''}`;
    case 'cancelled':
      return entry.error || 'Cancelled';
    case 'error':
      return entry.error || 'Failed';
  }
}

export const useJobsStore = defineStore('jobs', () => {
  const jobs = ref<JobEntry[]>([]);
  let listening: Promise<void> | null = null;

  const find = (id: unknown) => jobs.value.find((entry) => entry.id === id);

  function add(id: string, kind: JobKind, label: string): JobEntry {
    jobs.value.push(newJobEntry(id, kind, label, Date.now()));
    return jobs.value[jobs.value.length - 1]!;
  }

  function handleEvent(name: string, raw: unknown): void {
    const payload = (raw ?? {}) as Payload;
    if (name === 'job:started') {
      if (typeof payload.id !== 'string' || find(payload.id)) return;
      const kind = kNamedKinds.includes(payload.kind as JobKind) ? (payload.kind as JobKind) : 'export';
      add(payload.id, kind, typeof payload.label === 'string' ? payload.label : kind);
      return;
    }
    const entry = find(payload.id);
    if (!entry) return;
    if (name === 'job:progress') {
      applyProgress(entry, payload);
    } else if (name === 'job:done') {
      if (payload.progress && typeof payload.progress === 'object') applyProgress(entry, payload.progress as Payload);
      settle(entry, 'done', { result: payload.result }, Date.now());
    } else if (name === 'job:error') {
      settle(
        entry,
        payload.cancelled === true ? 'cancelled' : 'error',
        { error: errorText(payload.error) },
        Date.now(),
      );
    }
  }

  function initListeners(): Promise<void> {
    if (listening) return listening;
    listening = Promise.all(
      kJobEvents.map((name) => listen<unknown>(name, (event) => handleEvent(name, event.payload))),
    ).then(() => undefined);
    return listening;
  }

  async function run<T>(
    kind: JobKind,
    label: string,
    start: (id: string) => Promise<T>,
    summarize?: (result: T) => string,
  ): Promise<T> {
    void initListeners();
    const id = newJobId();
    add(id, kind, label);
    try {
      const result = await start(id);
      const entry = find(id);
      if (entry) {
        settle(entry, 'done', { result }, Date.now());
        if (summarize) entry.summary = summarize(result);
      }
      return result;
    } catch (error) {
      const text = errorText(error);
      const entry = find(id);
      if (entry) settle(entry, text.startsWith('Cancelled.') ? 'cancelled' : 'error', { error: text }, Date.now());
      throw error;
    }
  }

  function cancel(id: string): void {
    const entry = find(id);
    if (!entry || entry.status !== 'running') return;
    entry.phase = 'cancelling';
    api.cancelJob(id).catch(() => {});
  }

  function dismiss(id: string): void {
    jobs.value = jobs.value.filter((entry) => entry.id !== id || entry.status === 'running');
  }

  return { jobs, handleEvent, initListeners, run, cancel, dismiss };
});
