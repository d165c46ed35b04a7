// The database export test's own database, `export`: its listing, the
// structure reads of two identity tables (dbo.people with rows, dbo.tickets
// with none) and their row reads. Its other objects, and every other
// database, keep the replies the other tests see. Each entry is
// [statement, object or null, reply]; null answers whatever is bound.
import { CATALOG_SCRIPT, text, long, bit, small, tiny, big, result } from './script_catalog.mjs';

export const EXPORT_DATABASE = 'export';

// The reply of a connection whose database is `database`; on any other the
// reply the statement had before.
export const forDatabase = (database, steps, otherwise) => (values, session, current) => {
  const chosen = current === database ? steps : otherwise;
  return typeof chosen === 'function' ? chosen(values, session, current) : chosen;
};

const catalogSql = (start) => CATALOG_SCRIPT.find(([sql]) => sql.startsWith(start))[0];

const PRIMARY_KEY =
  'SELECT c.name AS col FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id WHERE i.is_primary_key = 1 AND i.object_id = OBJECT_ID(@P1) ORDER BY ic.key_ordinal';

const columnsOf = (rows) =>
  result(
    [
      text('col'), text('type_name'), text('type_schema'), bit('user_type'), small('max_length'), tiny('precision'), tiny('scale'),
      bit('is_nullable'), long('def'), bit('is_computed'), long('comp_def'), bit('is_persisted'), bit('is_identity'), big('seed'),
      big('incr'), text('col_desc'), text('coll'), text('def_name'),
    ],
    rows,
  );
const primaryKeyOf = (name) =>
  result([text('name'), text('ktype'), bit('sys_named'), text('col'), bit('descending'), text('type_desc')], [[name, 'PK', false, 'id', false, 'CLUSTERED']]);

// The reads that find nothing for either table.
const empty = [
  [catalogSql('SELECT fk.name AS fk_name'), result([text('fk_name'), text('col'), text('ref_schema'), text('ref_table'), text('ref_col'), text('on_del'), text('on_upd')], [])],
  [catalogSql('SELECT i.name AS idx, c.name AS col'), result([text('idx'), text('col'), bit('is_unique'), bit('incl'), bit('descending'), text('type_desc'), bit('has_filter'), long('filter_def')], [])],
  [catalogSql('SELECT tr.name AS name'), result([text('name'), bit('instead_of')], [])],
  [catalogSql('SELECT name, definition, is_system_named AS sys_named'), result([text('name'), long('definition'), bit('sys_named'), bit('disabled')], [])],
  [catalogSql('SELECT CAST(value AS nvarchar(4000)) AS d FROM sys.extended_properties'), result([text('d')], [])],
];

const PEOPLE = '[dbo].[people]';
const TICKETS = '[dbo].[tickets]';

export const EXPORT_SCRIPT = [
  [
    'SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_SCHEMA, TABLE_NAME',
    null,
    result(
      [text('TABLE_SCHEMA'), text('TABLE_NAME'), text('TABLE_TYPE')],
      [['dbo', 'items', 'BASE TABLE'], ['dbo', 'people', 'BASE TABLE'], ['dbo', 'tickets', 'BASE TABLE'], ['dbo', 'v', 'VIEW']],
    ),
  ],
  [PRIMARY_KEY, PEOPLE, result([text('col')], [['id']])],
  [PRIMARY_KEY, TICKETS, result([text('col')], [['id']])],
  [
    catalogSql('SELECT c.name AS col, t.name AS type_name'), PEOPLE,
    columnsOf([
      ['id', 'int', 'sys', false, 4, 10, 0, false, null, false, null, null, true, 1, 1, null, null, null],
      ['name', 'nvarchar', 'sys', false, 80, 0, 0, true, null, false, null, null, false, null, null, null, null, null],
      ['active', 'bit', 'sys', false, 1, 1, 0, true, null, false, null, null, false, null, null, null, null, null],
    ]),
  ],
  [
    catalogSql('SELECT c.name AS col, t.name AS type_name'), TICKETS,
    columnsOf([['id', 'bigint', 'sys', false, 8, 19, 0, false, null, false, null, null, true, 100, 5, null, null, null]]),
  ],
  [catalogSql('SELECT kc.name AS name, kc.type AS ktype'), PEOPLE, primaryKeyOf('PK_people')],
  [catalogSql('SELECT kc.name AS name, kc.type AS ktype'), TICKETS, primaryKeyOf('PK_tickets')],
  ...empty.flatMap(([sql, steps]) => [[sql, PEOPLE, steps], [sql, TICKETS, steps]]),
  [
    'SELECT [id], [name], [active] FROM [dbo].[people] ORDER BY [id]',
    null,
    result(
      [{ name: 'id', type: 'int4', nullable: false }, text('name'), bit('active')],
      [[1, "Zoë's café", true], [2, "it's", false], [3, '', true], [4, null, null]],
    ),
  ],
  ['SELECT [id] FROM [dbo].[tickets] ORDER BY [id]', null, result([{ name: 'id', type: 'bigintn' }], [])],
];
