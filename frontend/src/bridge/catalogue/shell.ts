// Application shell: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { DocContent, JobInfo, WindowNoticeList } from '../types';
import { row } from './rows';

export interface ShellApi {
  cancelJob(id: string): Promise<boolean>;
  dismissWindowNotice(id: string): Promise<void>;
  docWindowContent(): Promise<DocContent>;
  listJobs(): Promise<JobInfo[]>;
  openDocWindow(title: string, markdown: string): Promise<void>;
  openNewWindow(): Promise<void>;
  rememberFile(path: string): Promise<void>;
  windowNotices(): Promise<WindowNoticeList>;
  writeBase64File(path: string, data: string): Promise<void>;
  writeTextFile(path: string, contents: string): Promise<void>;
}

export const shellRows = {
  cancelJob: row('cancel_job', ['id']),
  dismissWindowNotice: row('dismiss_window_notice', ['id']),
  docWindowContent: row('doc_window_content', []),
  listJobs: row('list_jobs', []),
  openDocWindow: row('open_doc_window', ['title', 'markdown']),
  openNewWindow: row('open_new_window', []),
  rememberFile: row('remember_file', ['path']),
  windowNotices: row('window_notices', []),
  writeBase64File: row('write_base64_file', ['path', 'data']),
  writeTextFile: row('write_text_file', ['path', 'contents']),
} satisfies RowsFor<ShellApi>;
