// Export: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type {
  CsvOptions,
  ExportExtras,
  ExportFileResult,
  JsonValue,
  ParamInput,
  RowFilter,
  SortOrder,
  TableInfo,
  XlsxColumn,
} from '../types';
import { row, xlsxColumns } from './rows';

export interface ExportApi {
  aiSaveSpreadsheet(fileId: string, path: string): Promise<ExportFileResult>;
  exportQuery(
    id: string,
    sql: string,
    format: string,
    path: string,
    columns?: string[] | null,
    params?: ParamInput[] | null,
    resultSet?: number | null,
    filters?: RowFilter[] | null,
    csv?: CsvOptions | null,
    extra?: ExportExtras | null,
  ): Promise<ExportFileResult>;
  exportTable(
    id: string,
    table: TableInfo,
    format: string,
    path: string,
    sort?: SortOrder | null,
    filters?: RowFilter[],
    columns?: string[] | null,
    csv?: CsvOptions | null,
    extra?: ExportExtras | null,
  ): Promise<ExportFileResult>;
  writeXlsxFile(path: string, columns: XlsxColumn[], rows: JsonValue[][]): Promise<ExportFileResult>;
}

export const exportRows = {
  aiSaveSpreadsheet: row('ai_save_spreadsheet', ['fileId', 'path']),
  exportQuery: row(
    'export_query',
    ['id', 'sql', 'format', 'path', 'columns', 'params', 'resultSet', 'filters', 'csv', 'extra'],
    { nullWhenEmpty: ['params', 'filters'] },
  ),
  exportTable: row('export_table', ['id', 'table', 'format', 'path', 'sort', 'filters', 'columns', 'csv', 'extra'], {
    defaults: { filters: [] },
  }),
  writeXlsxFile: row('write_xlsx_file', ['path', 'columns', 'rows'], { shape: xlsxColumns }),
} satisfies RowsFor<ExportApi>;
