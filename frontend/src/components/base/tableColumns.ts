import type { TableColumn } from './DataTable.vue';

/** Plain headings of a data table, in order; a blank one heads a column of buttons. */
export function headings(...labels: string[]): TableColumn[] {
  return labels.map((label, index) => ({ key: label === '' ? `blank-${index}` : label, label }));
}
