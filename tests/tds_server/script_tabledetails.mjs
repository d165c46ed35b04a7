// The table-details and table-partitions reads of the SQL Server driver, with
// scripted replies: dbo.items stored whole, sales.orders on a RANGE RIGHT
// function with the boundaries 10 and 20, dbo.ledger on a RANGE LEFT one.
// The partition reply depends on the qualified name bound as @P1.

const text = (name = '') => ({ name, type: 'nvarchar' });
const big = (name = '') => ({ name, type: 'bigintn' });
const int = (name = '') => ({ name, type: 'intn' });
const bit = (name = '') => ({ name, type: 'bitn' });
const rows = (columns, values) => [{ result: { columns, rows: values } }];

const DETAILS =
  'SELECT SCHEMA_NAME(t.schema_id), t.name, (SELECT CAST(SUM(p.rows) AS bigint) FROM sys.partitions p WHERE p.object_id = t.object_id AND p.index_id IN (0, 1)), (SELECT CAST(SUM(a.total_pages) AS bigint) * 8192 FROM sys.partitions p JOIN sys.allocation_units a ON a.container_id = p.partition_id WHERE p.object_id = t.object_id), (SELECT CAST(COUNT(*) AS bigint) FROM sys.partitions p WHERE p.object_id = t.object_id AND p.index_id IN (0, 1)) FROM sys.tables t WHERE t.is_ms_shipped = 0 ORDER BY 1, 2';

const PARTITIONS =
  'SELECT p.partition_number, CAST(p.rows AS bigint), pf.name, pf.boundary_value_on_right, CAST(lo.value AS nvarchar(200)), CAST(hi.value AS nvarchar(200)), (SELECT TOP 1 c.name FROM sys.index_columns ic JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE ic.object_id = i.object_id AND ic.index_id = i.index_id AND ic.partition_ordinal = 1), (SELECT CAST(SUM(a.total_pages) AS bigint) * 8192 FROM sys.allocation_units a WHERE a.container_id = p.partition_id) FROM sys.partitions p JOIN sys.indexes i ON i.object_id = p.object_id AND i.index_id = p.index_id JOIN sys.partition_schemes ps ON ps.data_space_id = i.data_space_id JOIN sys.partition_functions pf ON pf.function_id = ps.function_id LEFT JOIN sys.partition_range_values lo ON lo.function_id = pf.function_id AND lo.boundary_id = p.partition_number - 1 LEFT JOIN sys.partition_range_values hi ON hi.function_id = pf.function_id AND hi.boundary_id = p.partition_number WHERE p.object_id = OBJECT_ID(@P1) AND p.index_id IN (0, 1) ORDER BY p.partition_number';

const partitionColumns = [int(), big(), text(), bit(), text(), text(), text(), big()];
const partitionsOf = {
  '[sales].[orders]': [
    [1, '4', 'pf_by_year', true, null, '10', 'order_date', '16384'],
    [2, '3', 'pf_by_year', true, '10', '20', 'order_date', '16384'],
    [3, '2', 'pf_by_year', true, '20', null, 'order_date', '8192'],
  ],
  '[dbo].[ledger]': [
    [1, '0', 'pf_left', false, null, '10', 'booked', '0'],
    [2, '1', 'pf_left', false, '10', '20', 'booked', '8192'],
    [3, '0', 'pf_left', false, '20', null, 'booked', '8192'],
  ],
};

export const TABLE_DETAILS_SCRIPT = [
  [
    DETAILS,
    rows(
      [text(), text(), big(), big(), big()],
      [
        ['dbo', 'items', '120', '73728', '1'],
        ['dbo', 'ledger', '1', '16384', '3'],
        ['sales', 'orders', '9', '40960', '3'],
      ],
    ),
  ],
  [PARTITIONS, ([name]) => rows(partitionColumns, partitionsOf[name] ?? [])],
];
