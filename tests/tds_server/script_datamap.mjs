// The data-map build's two catalog reads on SQL Server: every column of the
// user tables and views, and every foreign key, each one statement for the
// whole database. The tables are those the listing answers (dbo.items, the
// views dbo.stocked and dbo.v). Each column row comes 150 ms after the one
// before, so that a build with a shortened step limit runs out of time.

const text = (name = '') => ({ name, type: 'nvarchar' });
const int = (name = '') => ({ name, type: 'intn' });

const COLUMNS =
  "SELECT s.name, o.name, c.name, ty.name, ISNULL((SELECT TOP 1 ic.key_ordinal FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id WHERE i.object_id = o.object_id AND i.is_primary_key = 1 AND ic.column_id = c.column_id), 0) FROM sys.columns c JOIN sys.objects o ON o.object_id = c.object_id AND o.type IN ('U', 'V') JOIN sys.schemas s ON s.schema_id = o.schema_id JOIN sys.types ty ON ty.user_type_id = c.user_type_id WHERE o.is_ms_shipped = 0 ORDER BY s.name, o.name, c.column_id";

const FOREIGN_KEYS =
  'SELECT fk.name, SCHEMA_NAME(pt.schema_id), pt.name, pc.name, SCHEMA_NAME(rt.schema_id), rt.name, rc.name FROM sys.foreign_key_columns fkc JOIN sys.foreign_keys fk ON fk.object_id = fkc.constraint_object_id JOIN sys.tables pt ON pt.object_id = fkc.parent_object_id JOIN sys.columns pc ON pc.object_id = pt.object_id AND pc.column_id = fkc.parent_column_id JOIN sys.tables rt ON rt.object_id = fkc.referenced_object_id JOIN sys.columns rc ON rc.object_id = rt.object_id AND rc.column_id = fkc.referenced_column_id ORDER BY SCHEMA_NAME(pt.schema_id), pt.name, fk.name, fkc.constraint_column_id';

export const DATAMAP_SCRIPT = [
  [
    COLUMNS,
    [
      {
        result: {
          columns: [text(), text(), text(), text(), int()],
          rows: [
            ['dbo', 'items', 'id', 'int', 1],
            ['dbo', 'items', 'parent_id', 'int', 0],
            ['dbo', 'items', 'name', 'nvarchar', 0],
            ['dbo', 'items', 'customer_ssn', 'nvarchar', 0],
            ['dbo', 'stocked', 'id', 'int', 0],
            ['dbo', 'v', 'x', 'int', 0],
          ],
          delayMs: 150,
        },
      },
    ],
  ],
  [
    FOREIGN_KEYS,
    [
      {
        result: {
          columns: [text(), text(), text(), text(), text(), text(), text()],
          rows: [
            ['FK_items_parent', 'dbo', 'items', 'parent_id', 'dbo', 'items', 'id'],
            ['FK_items_gone', 'dbo', 'items', 'name', 'dbo', 'gone', 'id'],
            ['FK_items_ssn', 'dbo', 'items', 'customer_ssn', 'dbo', 'items', 'name'],
          ],
        },
      },
    ],
  ],
];
