// Scripted catalog replies for the table scripts of SQL Server: the
// structure reads of the table [sales].[lines] and the definition of the
// view [sales].[open_lines]. Each entry is [statement, object, reply]: the
// reply is given only when the bound parameter names that object.
import { CATALOG_SCRIPT, text, long, bit, small, tiny, big, result } from './script_catalog.mjs';

// The catalog statement that begins so, as the structure reader sends it.
const catalogSql = (start) => CATALOG_SCRIPT.find(([sql]) => sql.startsWith(start))[0];

// The reply of a statement that answers `steps` for `object` alone and, for
// any other parameter, what `otherwise` (its reply before) answers.
export const forObject = (object, steps, otherwise) => (values, ...connection) => {
  if (values.map(String).join(', ') === object) return steps;
  return typeof otherwise === 'function' ? otherwise(values, ...connection) : otherwise;
};

const LINES = '[sales].[lines]';

const PRIMARY_KEY =
  'SELECT c.name AS col FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE i.is_primary_key = 1 AND i.object_id = OBJECT_ID(@P1) ORDER BY ic.key_ordinal';

export const TABLE_SCRIPTS_SCRIPT = [
  [PRIMARY_KEY, LINES, result([text('col')], [['order_id'], ['line no']])],
  [
    catalogSql('SELECT fk.name AS fk_name'), LINES,
    result(
      [text('fk_name'), text('col'), text('ref_schema'), text('ref_table'), text('ref_col'), text('on_del'), text('on_upd')],
      [['fk_lines_order', 'order_id', 'dbo', 'orders', 'id', 'CASCADE', 'NO_ACTION']],
    ),
  ],
  [
    catalogSql('SELECT c.name AS col, t.name AS type_name'), LINES,
    result(
      [
        text('col'), text('type_name'), text('type_schema'), bit('user_type'), small('max_length'), tiny('precision'), tiny('scale'),
        bit('is_nullable'), long('def'), bit('is_computed'), long('comp_def'), bit('is_persisted'), bit('is_identity'), big('seed'),
        big('incr'), text('col_desc'), text('coll'), text('def_name'),
      ],
      [
        ['order_id', 'int', 'sys', false, 4, 10, 0, false, null, false, null, null, false, null, null, null, null, null],
        ['line no', 'smallint', 'sys', false, 2, 5, 0, false, null, false, null, null, false, null, null, null, null, null],
        ['serial', 'bigint', 'sys', false, 8, 19, 0, false, null, false, null, null, true, 1, 1, null, null, null],
        ['qty', 'int', 'sys', false, 4, 10, 0, false, '((1))', false, null, null, false, null, null, 'How many', null, 'DF_lines_qty'],
        ['price', 'money', 'sys', false, 8, 19, 4, true, null, false, null, null, false, null, null, null, null, null],
        ['amount', 'money', 'sys', false, 8, 19, 4, true, null, true, '([qty]*[price])', true, false, null, null, null, null, null],
        ['sku', 'varchar', 'sys', false, 20, 0, 0, true, null, false, null, null, false, null, null, null, 'Latin1_General_BIN2', null],
      ],
    ),
  ],
  [
    catalogSql('SELECT i.name AS idx, c.name AS col'), LINES,
    result(
      [text('idx'), text('col'), bit('is_unique'), bit('incl'), bit('descending'), text('type_desc'), bit('has_filter'), long('filter_def')],
      [
        ['ix_lines_sku', 'sku', true, false, false, 'NONCLUSTERED', true, '([sku] IS NOT NULL)'],
        ['ix_lines_sku', 'price', true, true, false, 'NONCLUSTERED', true, '([sku] IS NOT NULL)'],
        ['ix_lines_qty', 'qty', false, false, true, 'NONCLUSTERED', false, null],
      ],
    ),
  ],
  [catalogSql('SELECT tr.name AS name'), LINES, result([text('name'), bit('instead_of')], [])],
  [
    catalogSql('SELECT kc.name AS name, kc.type AS ktype'), LINES,
    result(
      [text('name'), text('ktype'), bit('sys_named'), text('col'), bit('descending'), text('type_desc')],
      [
        ['pk_lines', 'PK', false, 'order_id', false, 'CLUSTERED'],
        ['pk_lines', 'PK', false, 'line no', false, 'CLUSTERED'],
        ['UQ__lines__serial', 'UQ', true, 'serial', false, 'NONCLUSTERED'],
      ],
    ),
  ],
  [
    catalogSql('SELECT name, definition, is_system_named AS sys_named'), LINES,
    result([text('name'), long('definition'), bit('sys_named'), bit('disabled')], [['ck_lines_qty', '([qty]>(0))', false, false]]),
  ],
  [catalogSql('SELECT CAST(value AS nvarchar(4000)) AS d FROM sys.extended_properties'), LINES, result([text('d')], [['Order lines']])],
  [
    'SELECT OBJECT_DEFINITION(OBJECT_ID(@P1)) AS def', '[sales].[open_lines]',
    result([long('def')], [['\nCREATE VIEW [sales].[open_lines] AS SELECT order_id FROM sales.lines WHERE qty > 0\n']]),
  ],
];
