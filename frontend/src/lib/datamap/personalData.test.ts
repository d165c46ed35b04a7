import { describe, expect, it } from 'vitest';
import { defaultProfile } from '../assistantProfile';
import {
  edgeEnds,
  groupByTable,
  heldText,
  hidePlan,
  joinShort,
  labelsFrom,
  planParamNames,
  planParams,
  reportJson,
  reportMarkdown,
  subjectStart,
  subjectValue,
  type SubjectReport,
} from './personalData';

const labelOf = labelsFrom([
  { id: 't:public.customers', name: 'customers' },
  { id: 't:public.orders', name: 'orders' },
]);

const report: SubjectReport = {
  tables: [
    { node: 't:public.customers', count: 1, capped: false, path: [], piiColumns: [['email', 'email']] },
    {
      node: 't:public.orders',
      count: 100000,
      capped: true,
      path: ['e:t:public.orders>t:public.customers|customer_id>id'],
      onDelete: 'CASCADE',
      piiColumns: [
        ['ship_to', 'postal address'],
        ['phone', 'phone'],
      ],
    },
    { node: 't:public.notes|x', count: 0, capped: false, path: [], piiColumns: [] },
  ],
  notChecked: ['audit_log: no key to follow'],
  generatedAt: '2026-12-28T05:00:00Z',
  heldBack: [],
};

describe('subject form', () => {
  it.each<[string, string | number]>([
    ['0042', 42],
    [' -7 ', -7],
    ['42a', '42a'],
    ['4.2', '4.2'],
    ['-', '-'],
    ['  ann@example.org ', 'ann@example.org'],
  ])('%j is sent as %j', (typed, sent) => {
    expect(subjectValue(typed)).toStrictEqual(sent);
    expect(subjectStart('t:public.customers', 'id', typed)).toStrictEqual({
      table: 't:public.customers',
      key: [['id', sent]],
    });
  });

  it('names one parameter per key column with the value as text', () => {
    expect(
      planParams({
        table: 't:.x',
        key: [
          ['id', 42],
          ['e-mail key', 'a'],
        ],
      }),
    ).toStrictEqual({
      subject_id: { type: 'auto', value: '42' },
      subject_e_mail_key: { type: 'auto', value: 'a' },
    });
  });

  it.each<[string[], string[]]>([
    [['id'], ['subject_id']],
    [
      ['店舗ID', '会員ID'],
      ['subject___ID_1', 'subject___ID_2'],
    ],
    [
      ['a-b', 'a_b', 'c'],
      ['subject_a_b_1', 'subject_a_b_2', 'subject_c'],
    ],
    [['😀id'], ['subject__id']],
  ])('names the parameters of %j as the plan does', (columns, names) => {
    expect(planParamNames(columns)).toStrictEqual(names);
    expect(Object.keys(planParams({ table: 't:.x', key: columns.map((c, i) => [c, i]) }))).toStrictEqual(names);
  });
});

describe('subject report', () => {
  it('counts tables holding rows, a capped count among them', () => {
    expect(heldText(report)).toBe('2 tables hold rows of this person.');
    expect(heldText({ ...report, tables: report.tables.slice(0, 1) })).toBe('1 table holds rows of this person.');
  });

  it('writes the JSON record with labels, count texts and paths', () => {
    expect(JSON.parse(reportJson(report, labelOf))).toStrictEqual({
      tables: [
        { table: 'customers', rows: '1', path: '', personalData: ['email (email)'], onDelete: null },
        {
          table: 'orders',
          rows: '100,000+',
          path: 'orders',
          personalData: ['ship_to (postal address)', 'phone (phone)'],
          onDelete: 'CASCADE',
        },
        { table: 'notes|x', rows: '0', path: '', personalData: [], onDelete: null },
      ],
      notChecked: ['audit_log: no key to follow'],
      generatedAt: '2026-12-28T05:00:00Z',
    });
    expect(reportJson(report, labelOf)).toContain('\n  "tables": [');
  });

  it('writes the Markdown table, escaping a bar inside a cell', () => {
    expect(reportMarkdown(report, 'customers id = 42', labelOf)).toBe(
      [
        '# Personal data: customers id = 42',
        '',
        "Generated 2026-12-28T05:00:00Z. Counts only; data outside the database (files, logs, other systems) isn't covered.",
        '',
        '| Table | Rows | Path | Personal data | On delete |',
        '|---|---|---|---|---|',
        '| customers | 1 | (the subject) | email (email) |  |',
        '| orders | 100,000+ | orders | ship_to (postal address), phone (phone) | CASCADE |',
        '| notes\\|x | 0 | (the subject) |  |  |',
        '',
        '## Not checked',
        '',
        '- audit_log: no key to follow',
        '',
      ].join('\n'),
    );
    expect(reportMarkdown({ ...report, notChecked: [] }, 'l', labelOf)).not.toContain('Not checked');
  });

  it.each<[string, [string, string] | null]>([
    ['e:t:public.orders>t:public.customers|customer_id>id', ['t:public.orders', 't:public.customers']],
    ['e:r:s.f()>t:s.b|>', ['r:s.f()', 't:s.b']],
    ['t:public.orders', null],
  ])('reads the ends of %s', (edge, ends) => {
    expect(edgeEnds(edge)).toStrictEqual(ends);
  });
});

describe('personal-data scan', () => {
  it('groups findings by table in order of first appearance', () => {
    const finding = (table: string, column: string) => ({
      table,
      column,
      category: 'email',
      confidence: 'high',
      reason: '',
    });
    const groups = groupByTable([finding('t:.b', 'x'), finding('t:.a', 'y'), finding('t:.b', 'z')]);
    expect(groups.map((group) => [group.table, group.findings.map((f) => f.column)])).toStrictEqual([
      ['t:.b', ['x', 'z']],
      ['t:.a', ['y']],
    ]);
  });

  it.each<[string, string[], string[], string[]]>([
    ['adds new names once', ['email', 'phone', 'email'], ['email', 'phone'], []],
    ['skips names already hidden in any case', ['EMAIL', 'Token'], [], ['email', 'token']],
    ['skips empty and wildcard names', ['', 'a*b', 'c?', '[d]', 'ok'], ['ok'], []],
  ])('%s', (_, ticked, added, present) => {
    const current = { ...defaultProfile(), redact: ['*token*', ...present] };
    const plan = hidePlan(current, ticked);
    expect(plan.added).toStrictEqual(added);
    expect(plan.before).toStrictEqual(current.redact);
    expect(plan.profile.redact).toStrictEqual([...current.redact, ...added]);
    expect(current.redact).toStrictEqual(['*token*', ...present]);
  });
});

describe('short table lists', () => {
  it.each<[number, string]>([
    [3, 'a, b, c'],
    [6, 'a, b, c, d, e, f'],
    [8, 'a, b, c, d, e, f … +2'],
  ])('%i labels shown as %j', (count, text) => {
    expect(joinShort('abcdefgh'.slice(0, count).split(''), 6)).toBe(text);
  });
});
