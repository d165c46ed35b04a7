import { describe, expect, it } from 'vitest';
import { chartFileName, folderRelPath, migrationCandidates, relPathForName } from './libraryNames';
import { groupQueries } from './libraryTree';

describe('library names', () => {
  it.each([
    ['reports/daily', 'reports/daily.sql'],
    ['reports\\daily', 'reports/daily.sql'],
    [' a / ./ ../b ', 'a/b.sql'],
    ['why: now?', 'why- now-.sql'],
    ['con', 'con_.sql'],
    ['LPT1.sql', 'LPT1_.sql'],
    ['Q.SQL', 'Q.SQL'],
    ['..hidden', 'hidden.sql'],
    ['trailing. . ', 'trailing.sql'],
    ['', 'query.sql'],
    ['///', 'query.sql'],
    ['many   spaces\there', 'many spaces-here.sql'],
    [`${'x'.repeat(130)}`, `${'x'.repeat(120)}.sql`],
  ])('%j is saved as %j', (name, rel) => {
    expect(relPathForName(name)).toBe(rel);
  });

  it('cleans folder names without adding .sql', () => {
    expect(folderRelPath('reports/2024: q1')).toBe('reports/2024- q1');
    expect(folderRelPath(' / ')).toBe('');
  });

  it('names the chart after its query', () => {
    expect(chartFileName('/lib/reports/daily.sql')).toBe('daily.vl.json');
    expect(chartFileName('/lib/.sql')).toBe('chart.vl.json');
  });

  it('numbers migration candidates inside their folder', () => {
    const names = migrationCandidates('reports/a');
    expect(names.slice(0, 3)).toEqual(['reports/a', 'reports/a (2)', 'reports/a (3)']);
    expect(names.at(-1)).toBe('reports/a (99)');
    expect(migrationCandidates('  ')[0]).toBe('query');
  });
});

describe('the saved-queries tree', () => {
  const query = (rel: string, connection: string | null = null, sql = 'select 1') => {
    const cut = rel.lastIndexOf('/');
    return {
      rel,
      name: rel.replace(/\.sql$/, ''),
      title: rel,
      folder: cut >= 0 ? rel.slice(0, cut) : '',
      description: null,
      connection,
      sql,
    };
  };
  const queries = [query('top.sql', 'Shop'), query('b/x.sql'), query('a/y.sql', 'shop '), query('a/deep/z.sql')];
  const folders = ['a', 'a/deep', 'b', 'empty'];
  const shape = (groups: ReturnType<typeof groupQueries>) =>
    groups.map(
      (group) => `${group.folder}:${group.queries.map((q) => q.rel).join(',')}${group.hidden ? ':hidden' : ''}`,
    );

  it('lists the root first and every folder, empty ones too, while nothing filters', () => {
    expect(shape(groupQueries(queries, folders, { search: '', connection: null, collapsed: new Set() }))).toEqual([
      ':top.sql',
      'a:a/y.sql',
      'a/deep:a/deep/z.sql',
      'b:b/x.sql',
      'empty:',
    ]);
  });

  it('keeps only matching queries and their folders when filtering', () => {
    expect(shape(groupQueries(queries, folders, { search: '', connection: 'SHOP', collapsed: new Set() }))).toEqual([
      ':top.sql',
      'a:a/y.sql',
    ]);
    expect(shape(groupQueries(queries, folders, { search: ' Z.SQL', connection: null, collapsed: new Set() }))).toEqual(
      ['a/deep:a/deep/z.sql'],
    );
  });

  it('hides every folder below a collapsed one', () => {
    const groups = groupQueries(queries, folders, { search: '', connection: null, collapsed: new Set(['a']) });
    expect(shape(groups)).toContain('a/deep:a/deep/z.sql:hidden');
    expect(shape(groups)).toContain('b:b/x.sql');
  });
});
