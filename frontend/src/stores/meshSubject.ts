// The personal-data report of one person per connection. A newer report replaces the entry object, which is how
// an answer for an older one still in flight loses.

import { defineStore } from 'pinia';
import { reactive } from 'vue';
import { errorText, subjectApi } from '../bridge/commands';
import type { SubjectReport, SubjectStart } from '../lib/datamap/personalData';

export interface SubjectEntry {
  start: SubjectStart;
  label: string;
  report: SubjectReport | null;
  loading: boolean;
  error: string | null;
}

export const useMeshSubjectStore = defineStore('meshSubject', () => {
  const byConn = reactive<Record<string, SubjectEntry | null>>({});

  async function open(connId: string, start: SubjectStart, label: string): Promise<void> {
    byConn[connId] = { start, label, report: null, loading: true, error: null };
    const entry = byConn[connId];
    try {
      const report = (await subjectApi.subject(connId, { ...start })) as unknown as SubjectReport;
      if (byConn[connId] === entry) entry.report = report;
    } catch (error) {
      if (byConn[connId] === entry) entry.error = errorText(error);
    } finally {
      entry.loading = false;
    }
  }

  return { byConn, open };
});
