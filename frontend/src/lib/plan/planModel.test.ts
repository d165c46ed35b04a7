import { describe, expect, it } from 'vitest';
import { durationText, parseEstimated, parseMeasured, ratioText, type PlanNode } from './planModel';

const pick = (nodes: PlanNode[], ...keys: (keyof PlanNode)[]) =>
  nodes.map((node) => Object.fromEntries(keys.map((key) => [key, node[key]])));

// What explain_query answers on PostgreSQL: one jsonb cell holding EXPLAIN (FORMAT JSON).
const kPgEstimated = {
  columns: [{ name: 'QUERY PLAN', dataType: 'json' }],
  rows: [
    [
      [
        {
          Plan: {
            'Node Type': 'Hash Join',
            'Join Type': 'Inner',
            'Total Cost': 35.5,
            'Plan Rows': 120,
            'Hash Cond': '(o.customer_id = c.id)',
            Plans: [
              { 'Node Type': 'Seq Scan', 'Relation Name': 'orders', 'Total Cost': 1.2, 'Plan Rows': 120 },
              {
                'Node Type': 'Hash',
                'Total Cost': 20,
                'Plan Rows': 10,
                Plans: [
                  {
                    'Node Type': 'Index Scan',
                    'Relation Name': 'customers',
                    'Index Name': 'customers_pkey',
                    'Index Cond': '(id < 10)',
                    'Total Cost': 19,
                    'Plan Rows': 10,
                  },
                ],
              },
            ],
          },
        },
      ],
    ],
  ],
};

describe('PostgreSQL plans', () => {
  it('draws the estimated JSON plan as a tree and marks the seq scan hot however cheap', () => {
    const model = parseEstimated(kPgEstimated);
    expect(model?.format).toBe('pgJson');
    expect(model?.analyzed).toBe(false);
    expect(model?.totalCost).toBe(35.5);
    expect(pick(model?.nodes ?? [], 'depth', 'label', 'detail', 'estRows', 'hot')).toEqual([
      { depth: 0, label: 'Hash Join', detail: 'Inner join · hash: (o.customer_id = c.id)', estRows: 120, hot: false },
      { depth: 1, label: 'Seq Scan on orders', detail: undefined, estRows: 120, hot: true },
      { depth: 1, label: 'Hash', detail: undefined, estRows: 10, hot: false },
      {
        depth: 2,
        label: 'Index Scan using customers_pkey on customers',
        detail: 'cond: (id < 10)',
        estRows: 10,
        hot: false,
      },
    ]);
  });

  it('reads a plan given as JSON text too', () => {
    const text = JSON.stringify(kPgEstimated.rows[0]?.[0]);
    expect(parseEstimated({ columns: [{ name: 'QUERY PLAN' }], rows: [[text]] })?.nodes).toHaveLength(4);
  });

  it('measures ratios and times of an analyzed plan', () => {
    const plan = [
      {
        Plan: {
          'Node Type': 'Nested Loop',
          'Plan Rows': 10,
          'Actual Rows': 150,
          'Actual Loops': 1,
          'Actual Total Time': 4,
          'Total Cost': 50,
          Plans: [
            {
              'Node Type': 'Index Scan',
              'Relation Name': 'u',
              'Index Name': 'u_pkey',
              'Plan Rows': 1000,
              'Actual Rows': 100,
              'Actual Loops': 3,
              'Actual Total Time': 0.5,
            },
          ],
        },
        'Planning Time': 0.1,
        'Execution Time': 4.2,
      },
    ];
    const model = parseMeasured({ format: 'pgJson', plan, messages: ['notice'] });
    expect(model?.analyzed).toBe(true);
    expect(model?.executionMs).toBe(4.2);
    expect(model?.planningMs).toBe(0.1);
    expect(model?.messages).toEqual(['notice']);
    const [root, scan] = model?.nodes ?? [];
    expect(ratioText(root?.ratio)).toBe('×15');
    expect(root?.hot).toBe(true);
    expect(ratioText(scan?.ratio)).toBe('÷10');
    expect(scan?.timeMs).toBe(1.5);
  });
});

describe('MySQL and MariaDB plans', () => {
  it('reads the tree text of EXPLAIN ANALYZE', () => {
    const plan = [
      '-> Nested loop inner join  (cost=4.5 rows=10) (actual time=0.1..0.9 rows=10 loops=1)',
      '    -> Table scan on t  (cost=1.25 rows=10) (actual time=0.02..0.05 rows=10 loops=1)',
      '    -> Single-row index lookup on u using PRIMARY (id=t.u_id)  (cost=0.3 rows=1) (actual time=0.01..0.01 rows=1 loops=10)',
    ].join('\n');
    const model = parseMeasured({ format: 'mysqlTree', plan });
    expect(model?.analyzed).toBe(true);
    expect(model?.totalCost).toBe(4.5);
    expect(model?.executionMs).toBe(0.9);
    const scan = model?.nodes[1];
    expect(scan).toMatchObject({ depth: 1, op: 'Table scan', relation: 't', estRows: 10, actualRows: 10, hot: true });
    expect(scan?.timeMs).toBeCloseTo(0.05);
    expect(ratioText(scan?.ratio)).toBe('≈');
    expect(model?.nodes[2]).toMatchObject({
      depth: 1,
      op: 'Single-row index lookup',
      relation: 'u',
      index: 'PRIMARY',
      loops: 10,
      hot: false,
    });
  });

  it('reads an estimated tree (EXPLAIN FORMAT=TREE) from the rows of a single column', () => {
    const reply = {
      columns: [{ name: 'EXPLAIN' }],
      rows: [['-> Filter: (t.a > 1)  (cost=1.25 rows=3)\n    -> Table scan on t  (cost=1.25 rows=10)']],
    };
    const model = parseEstimated(reply);
    expect(model?.format).toBe('mysqlTree');
    expect(pick(model?.nodes ?? [], 'depth', 'op', 'detail', 'estRows', 'cost')).toEqual([
      { depth: 0, op: 'Filter', detail: '(t.a > 1)', estRows: 3, cost: 1.25 },
      { depth: 1, op: 'Table scan', detail: undefined, estRows: 10, cost: 1.25 },
    ]);
  });

  it('reads MariaDB ANALYZE FORMAT=JSON, nested loops at one depth', () => {
    const plan = {
      query_block: {
        select_id: 1,
        r_total_time_ms: 2.5,
        nested_loop: [
          { table: { table_name: 't', access_type: 'ALL', rows: 100, r_rows: 100, r_loops: 1, r_total_time_ms: 1.5 } },
          {
            table: {
              table_name: 'u',
              access_type: 'eq_ref',
              key: 'PRIMARY',
              rows: 1,
              r_rows: 1,
              r_loops: 100,
              attached_condition: 'u.a > 0',
            },
          },
        ],
      },
    };
    const model = parseMeasured({ format: 'mariadbJson', plan: JSON.stringify(plan) });
    expect(model?.executionMs).toBe(2.5);
    expect(pick(model?.nodes ?? [], 'depth', 'label', 'detail', 'estRows', 'actualRows', 'loops')).toEqual([
      { depth: 0, label: 'ALL on t', detail: undefined, estRows: 100, actualRows: 100, loops: 1 },
      {
        depth: 0,
        label: 'eq_ref on u using PRIMARY',
        detail: 'filter: u.a > 0',
        estRows: 1,
        actualRows: 1,
        loops: 100,
      },
    ]);
  });

  it('leaves a classic EXPLAIN table unparsed, to be shown raw', () => {
    const reply = {
      columns: [{ name: 'id' }, { name: 'select_type' }, { name: 'table' }, { name: 'rows' }],
      rows: [[1, 'SIMPLE', 't', 10]],
    };
    expect(parseEstimated(reply)).toBeNull();
  });
});

describe('SQLite and SQL Server plans', () => {
  it('marks only the scan of an EXPLAIN QUERY PLAN hot', () => {
    const reply = {
      columns: [{ name: 'id' }, { name: 'parent' }, { name: 'notused' }, { name: 'detail' }],
      rows: [
        [2, 0, 0, 'SCAN t'],
        [5, 0, 0, 'SEARCH u USING INDEX i (a=?)'],
        [7, 5, 0, 'USE TEMP B-TREE FOR ORDER BY'],
      ],
    };
    const model = parseEstimated(reply);
    expect(model?.format).toBe('estimated');
    expect(pick(model?.nodes ?? [], 'depth', 'label', 'op', 'hot')).toEqual([
      { depth: 0, label: 'SCAN t', op: 'SCAN t', hot: true },
      { depth: 0, label: 'SEARCH u USING INDEX i (a=?)', op: 'SEARCH u USING INDEX i (a=?)', hot: false },
      { depth: 1, label: 'USE TEMP B-TREE FOR ORDER BY', op: 'USE TEMP B-TREE FOR ORDER BY', hot: false },
    ]);
  });

  it('builds SQL Server plan rows into a tree with own costs', () => {
    const reply = {
      columns: ['NodeId', 'Parent', 'PhysicalOp', 'TotalSubtreeCost', 'Argument', 'EstimateRows'].map((name) => ({
        name,
      })),
      rows: [
        [1, 0, 'Hash Match', 10, 'HASH:(a)', 100],
        [2, 1, 'Index Seek', 1, 'OBJECT:(i)', 5],
        [3, 1, 'Clustered Index Scan', 2, 'OBJECT:(pk)', 100],
      ],
    };
    const model = parseEstimated(reply);
    expect(model?.totalCost).toBe(10);
    expect(pick(model?.nodes ?? [], 'depth', 'label', 'hot')).toEqual([
      { depth: 0, label: 'Hash Match', hot: true },
      { depth: 1, label: 'Index Seek', hot: false },
      { depth: 1, label: 'Clustered Index Scan', hot: true },
    ]);
  });

  it('sums the threads of a parallel operator in an XML plan', () => {
    const xml = `<ShowPlanXML xmlns="http://schemas.microsoft.com/sqlserver/2004/07/showplan"><BatchSequence><Batch><Statements><StmtSimple><QueryPlan>
      <RelOp PhysicalOp="Parallelism" LogicalOp="Gather Streams" EstimateRows="100" EstimatedTotalSubtreeCost="3.5">
        <RunTimeInformation><RunTimeCountersPerThread Thread="0" ActualRows="100" ActualExecutions="1" ActualElapsedms="9"/></RunTimeInformation>
        <Parallelism>
          <RelOp PhysicalOp="Clustered Index Scan" LogicalOp="Clustered Index Scan" EstimateRows="100" EstimatedTotalSubtreeCost="3">
            <RunTimeInformation>
              <RunTimeCountersPerThread Thread="1" ActualRows="60" ActualExecutions="2" ActualElapsedms="7"/>
              <RunTimeCountersPerThread Thread="2" ActualRows="40" ActualExecutions="2" ActualElapsedms="8"/>
            </RunTimeInformation>
            <IndexScan><Object Database="[db]" Schema="[dbo]" Table="[orders]" Index="[pk_orders]"/></IndexScan>
          </RelOp>
        </Parallelism>
      </RelOp></QueryPlan></StmtSimple></Statements></Batch></BatchSequence></ShowPlanXML>`;
    const model = parseMeasured({ format: 'mssqlXml', plan: xml });
    expect(model?.analyzed).toBe(true);
    expect(model?.nodes[0]).toMatchObject({ depth: 0, op: 'Parallelism', detail: 'Gather Streams', actualRows: 100 });
    expect(model?.nodes[1]).toMatchObject({
      depth: 1,
      label: 'Clustered Index Scan using pk_orders on orders',
      actualRows: 50,
      loops: 2,
      timeMs: 8,
      hot: true,
    });
    expect(parseMeasured({ format: 'mssqlXml', plan: '<not xml' })).toBeNull();
  });
});

describe('texts', () => {
  it.each([
    [undefined, ''],
    [1.2, '≈'],
    [1.5, '×1.5'],
    [15, '×15'],
    [250.4, '×250'],
    [0.8, '≈'],
    [0.1, '÷10'],
  ])('ratio %s → %s', (ratio, text) => {
    expect(ratioText(ratio)).toBe(text);
  });

  it.each([
    [0.456, '0.46 ms'],
    [4.56, '4.6 ms'],
    [456.4, '456 ms'],
    [4560, '4.6 s'],
    [90_000, '1.5 min'],
  ])('duration %s → %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });
});
