// What an export wrote otherwise than it was read: shown as the command line prints its "note: …" lines.

import type { ExportFileResult } from '../../bridge/types';
import type { useToastStore } from '../../stores/toast';

/** Long enough to read a note that names a column and what became of it. */
export const kExportNoteMs = 12000;

/** One notice per warning of the export, each beginning "Note: ". */
export function showExportWarnings(toast: ReturnType<typeof useToastStore>, result: ExportFileResult): void {
  for (const warning of result.warnings) toast.push('info', `Note: ${warning}`, kExportNoteMs);
}
