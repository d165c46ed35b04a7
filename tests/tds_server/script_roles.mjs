// The roles view's catalog reads on a small SQL Server database: roles,
// fixed roles, a Windows group, an application role, DENY, WITH GRANT
// OPTION, a column permission and PUBLIC; and the read-only transaction
// around them.

const text = (name) => ({ name, type: 'nvarchar' });
const int = (name) => ({ name, type: 'intn' });

export const ROLES_SCRIPT = [
  ['BEGIN TRANSACTION', [{ envchange: { type: 'begin' } }]],
  ['ROLLBACK', [{ envchange: { type: 'rollback' } }]],
  ['SELECT DB_NAME()', [{ result: { columns: [text('')], rows: [['shop']] } }]],
  [
    "SELECT p.name, p.type_desc, CAST(p.is_fixed_role AS int), STUFF((SELECT ',' + r.name FROM sys.database_role_members m JOIN sys.database_principals r ON r.principal_id = m.role_principal_id WHERE m.member_principal_id = p.principal_id ORDER BY r.name FOR XML PATH('')), 1, 1, '') FROM sys.database_principals p WHERE p.type IN ('S','U','G','R','E','X','C','K') AND p.name NOT IN ('INFORMATION_SCHEMA','sys','guest') ORDER BY p.name",
    [
      {
        result: {
          columns: [text('name'), text('type_desc'), int(''), text('')],
          rows: [
            ['app_role', 'DATABASE_ROLE', 0, null],
            ['clerk', 'SQL_USER', 0, 'app_role,db_datareader'],
            ['db_datareader', 'DATABASE_ROLE', 1, null],
            ['db_owner', 'DATABASE_ROLE', 1, null],
            ['dbo', 'SQL_USER', 0, 'db_owner'],
            ['DOMAIN\\staff', 'WINDOWS_GROUP', 0, null],
            ['public', 'DATABASE_ROLE', 0, null],
            ['reporting', 'APPLICATION_ROLE', 0, null],
            ['u]ser', 'SQL_USER', 0, 'app_role'],
          ],
        },
      },
    ],
  ],
  [
    'SELECT pr.name, dp.class, dp.permission_name, dp.state, CASE dp.class WHEN 1 THEN OBJECT_SCHEMA_NAME(dp.major_id) WHEN 3 THEN SCHEMA_NAME(dp.major_id) END, CASE dp.class WHEN 1 THEN OBJECT_NAME(dp.major_id) END, CASE WHEN dp.class = 1 AND dp.minor_id > 0 THEN COL_NAME(dp.major_id, dp.minor_id) END FROM sys.database_permissions dp JOIN sys.database_principals pr ON pr.principal_id = dp.grantee_principal_id WHERE dp.class IN (0, 1, 3)',
    [
      {
        result: {
          columns: [text('name'), int('class'), text('permission_name'), text('state'), text(''), text(''), text('')],
          rows: [
            ['app_role', 3, 'SELECT', 'G', 'sales', null, null],
            ['app_role', 1, 'DELETE', 'D', 'sales', 'orders', null],
            ['clerk', 1, 'UPDATE', 'W', 'sales', 'orders', 'price'],
            ['clerk', 0, 'CONNECT', 'G', null, null, null],
            ['public', 1, 'SELECT', 'G', 'dbo', 'menu', null],
            ['DOMAIN\\staff', 3, 'CONTROL', 'G', 'sales', null, null],
            ['u]ser', 1, 'insert', 'R', 'sales', 'orders', null],
          ],
        },
      },
    ],
  ],
  [
    'SELECT s.name, t.name, COALESCE(USER_NAME(t.principal_id), USER_NAME(s.principal_id)) FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id',
    [
      {
        result: {
          columns: [text('name'), text('name'), text('')],
          rows: [
            ['sales', 'orders', 'dbo'],
            ['dbo', 'menu', 'dbo'],
            ['Sales', 'Archive', 'app_role'],
          ],
        },
      },
    ],
  ],
];
