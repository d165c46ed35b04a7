// The server operations' statements: the availability-group reads of a
// replica, and a statement measured with the statistics switched on.
const text = (name) => ({ name, type: 'nvarchar' });
const big = (name) => ({ name, type: 'bigintn' });

const GROUPS =
  "SELECT ag.name, ar.replica_server_name, COALESCE(ars.role_desc, N''), COALESCE(ars.synchronization_health_desc, N''), COALESCE(ars.connected_state_desc, N''), ar.availability_mode_desc, ar.failover_mode_desc FROM sys.availability_groups ag JOIN sys.availability_replicas ar ON ar.group_id = ag.group_id LEFT JOIN sys.dm_hadr_availability_replica_states ars ON ars.replica_id = ar.replica_id ORDER BY ag.name, ar.replica_server_name";
const DATABASES =
  'SELECT DB_NAME(drs.database_id), ar.replica_server_name, drs.synchronization_state_desc, drs.log_send_queue_size, drs.redo_queue_size FROM sys.dm_hadr_database_replica_states drs JOIN sys.availability_replicas ar ON ar.replica_id = drs.replica_id ORDER BY 1, 2';

export const OPS_SCRIPT = [
  [
    GROUPS,
    [
      {
        result: {
          columns: [text('name'), text('replica'), text('role'), text('health'), text('connected'), text('mode'), text('failover')],
          rows: [
            ['ag_sales', 'SQL1', 'PRIMARY', 'HEALTHY', 'CONNECTED', 'SYNCHRONOUS_COMMIT', 'AUTOMATIC'],
            ['ag_sales', 'SQL2', 'SECONDARY', 'HEALTHY', 'CONNECTED', 'ASYNCHRONOUS_COMMIT', 'MANUAL'],
          ],
        },
      },
    ],
  ],
  [
    DATABASES,
    [{ result: { columns: [text('db'), text('replica'), text('state'), big('send'), big('redo')], rows: [['shop', 'SQL2', 'SYNCHRONIZING', '0', '12']] } }],
  ],
  ['SELECT @@TRANCOUNT', [{ result: { columns: [{ name: '', type: 'intn' }], rows: [[0]] } }]],
  ['BEGIN TRANSACTION', [{ envchange: { type: 'begin' } }]],
  ['ROLLBACK', [{ envchange: { type: 'rollback' } }]],
  [
    'SELECT name FROM ops_items',
    [
      { result: { columns: [text('name')], rows: [['bolt'], ['nut'], ['washer']] } },
      { info: { number: 3615, state: 1, text: "Table 'ops_items'. Scan count 1, logical reads 1." } },
      { result: { columns: [{ name: 'Microsoft SQL Server 2005 XML Showplan', type: 'xml' }], rows: [['<ShowPlanXML Version="1.564"/>']] } },
    ],
  ],
];
