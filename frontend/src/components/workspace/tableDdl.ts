// The sidebar's truncate and drop: the typed-name question each asks when the drop/truncate warning is on.

export type TableDdlOp = 'truncateTable' | 'dropTable';

export interface TableDdlQuestion {
  title: string;
  message: string;
  confirmLabel: string;
}

export function tableDdlQuestion(op: TableDdlOp, table: string): TableDdlQuestion {
  if (op === 'dropTable')
    return {
      title: `DROP ${table}`,
      message: `This permanently removes the table “${table}” and all of its data. This cannot be undone.`,
      confirmLabel: 'Drop table',
    };
  return {
    title: `TRUNCATE ${table}`,
    message: `This permanently deletes every row in “${table}”. This cannot be undone.`,
    confirmLabel: 'Truncate table',
  };
}
