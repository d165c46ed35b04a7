import { describe, expect, it } from 'vitest';
import { createLayout, groupOrder, splitKey } from './editorLayout';
import { newQueryTab } from './queryTab';
import {
  buildSession,
  readSession,
  restoredLayout,
  savedParams,
  savedTab,
  scrubSecrets,
  sessionKeyFor,
} from './sessionCodec';

describe('scrubSecrets', () => {
  it.each([
    ["ALTER USER bob IDENTIFIED BY 'hunter2';", "ALTER USER bob IDENTIFIED BY '***';"],
    [
      "CREATE USER x IDENTIFIED WITH mysql_native_password BY 'p''w';",
      "CREATE USER x IDENTIFIED WITH mysql_native_password BY '***';",
    ],
    ['ALTER USER bob IDENTIFIED BY hunter2', 'ALTER USER bob IDENTIFIED BY ***'],
    ["GRANT ALL TO bob IDENTIFIED BY PASSWORD '*A4B6'", "GRANT ALL TO bob IDENTIFIED BY PASSWORD '***'"],
    ['ALTER ROLE app IDENTIFIED BY PASSWORD', 'ALTER ROLE app IDENTIFIED BY PASSWORD'],
    ["ALTER ROLE app WITH PASSWORD 'abc'", "ALTER ROLE app WITH PASSWORD '***'"],
    ["ALTER ROLE app PASSWORD E'a\\'b'", "ALTER ROLE app PASSWORD E'***'"],
    ["SET PASSWORD FOR 'bob'@'%' = PASSWORD('x1')", "SET PASSWORD FOR 'bob'@'%' = PASSWORD('***')"],
    ["EXEC sp_password 'old1', 'new1', 'sa'", "EXEC sp_password '***', '***', 'sa'"],
    ["EXEC sp_password NULL, @new = N'new1'", "EXEC sp_password NULL, @new = N'***'"],
    ["EXEC sp_addlogin 'bob', 'pw9'", "EXEC sp_addlogin 'bob', '***'"],
    ["EXEC x @password = 'pw9'", "EXEC x @password = '***'"],
    ["SELECT 'postgres://app:s3cr@t@db/x'", "SELECT 'postgres://app:***@t@db/x'"],
    ['-- mysql://root:toor@localhost/app', '-- mysql://root:***@localhost/app'],
    [
      "SELECT dblink('host=db user=app password=s3cret dbname=x', 'select 1')",
      "SELECT dblink('host=db user=app password=*** dbname=x', 'select 1')",
    ],
    ["SELECT 'Server=x;Pwd=abc;Database=y'", "SELECT 'Server=x;Pwd=***;Database=y'"],
    ['SELECT password FROM users WHERE id = 1', 'SELECT password FROM users WHERE id = 1'],
    ["SELECT 'my password is long'", "SELECT 'my password is long'"],
  ])('%s', (sql, scrubbed) => {
    expect(scrubSecrets(sql)).toBe(scrubbed);
  });
});

describe('saved tabs', () => {
  it.each([
    ['api_key', false],
    ['AuthToken', false],
    ['db_Password', false],
    ['user', true],
    ['limit', true],
  ])('keeps the parameter %s: %s', (name, kept) => {
    expect(savedParams({ [name]: { type: 'text', value: 'v' } })?.[name] !== undefined).toBe(kept);
  });

  it('saves a clean file tab by its path alone and a dirty one with its text', () => {
    const tab = {
      ...newQueryTab('t1', 'c1', 'report.sql', 'select 1'),
      filePath: '/lib/report.sql',
      savedSql: 'select 1',
    };
    expect(savedTab(tab)).toEqual({ connectionId: 'c1', title: 'report.sql', sql: '', filePath: '/lib/report.sql' });
    expect(savedTab({ ...tab, sql: 'select 2' })).toMatchObject({ sql: 'select 2', dirty: true });
  });

  it('saves a chart only when it was set by hand', () => {
    const tab = newQueryTab('t1', 'c1', 'Query 1', 'select 1');
    expect(savedTab({ ...tab, chartSpec: { mark: 'bar' }, chartAuto: true }).chart).toBeUndefined();
    expect(savedTab({ ...tab, chartSpec: { mark: 'bar' }, resultView: 'chart' }).chart).toEqual({
      spec: { mark: 'bar' },
      view: 'chart',
    });
  });
});

describe('buildSession', () => {
  const tabs = ['a', 'b', 'c'].map((id, index) => newQueryTab(id, 'c1', `Query ${index + 1}`, `select ${index}`));

  it('saves the current query tab by its index and the layout with query keys by index', () => {
    const layout = createLayout(['t:public.users', 'q:a', 'q:b', 'q:c'], 'q:b');
    splitKey(layout, 'q:c', layout.focused, 'right');
    const session = buildSession({
      conns: [{ id: 'c1', mainTab: 'b', layout }],
      activeId: 'c1',
      tabs,
      detachedTabs: [],
      kept: { conns: [], tabs: [] },
    });
    expect(session.conns[0]).toMatchObject({ id: 'c1', mainTab: 'query', activeTabIndex: 1 });
    const saved = session.conns[0]!.layout!;
    expect(groupOrder(saved).map((id) => saved.groups[id]!.tabs)).toEqual([['q#0', 'q#1'], ['q#2']]);
    const restored = restoredLayout(JSON.parse(JSON.stringify(saved)), ['x', 'y', 'z'])!;
    expect(groupOrder(restored).map((id) => restored.groups[id]!.tabs)).toEqual([['q:x', 'q:y'], ['q:z']]);
  });

  it('carries the entries of connections still closed, and drops them once open', () => {
    const kept = {
      conns: [{ id: 'c2', mainTab: 'data' as const, activeTabIndex: -1 }],
      tabs: [{ connectionId: 'c2', title: 'Q', sql: 'x' }],
    };
    const base = { activeId: 'c1', tabs, detachedTabs: [], kept };
    const closed = buildSession({ ...base, conns: [{ id: 'c1', mainTab: 'data', layout: null }] });
    expect(closed.conns.map((conn) => conn.id)).toEqual(['c1', 'c2']);
    expect(closed.tabs.map((tab) => tab.connectionId)).toEqual(['c1', 'c1', 'c1', 'c2']);
    const reopened = buildSession({ ...base, conns: [{ id: 'c2', mainTab: 'data', layout: null }] });
    expect(reopened.conns.map((conn) => conn.id)).toEqual(['c2']);
    expect(reopened.tabs.filter((tab) => tab.connectionId === 'c2')).toEqual([]);
  });
});

describe('readSession', () => {
  it.each([
    ['missing', null],
    ['not JSON', '{conns:'],
    ['an array', '[]'],
    ['a number', '42'],
    ['conns not a list', '{"conns":"c1","tabs":[]}'],
  ])('reads %s as no session', (_what, text) => {
    expect(readSession(text)).toBeNull();
  });

  it('drops entries of a wrong shape and keeps the rest', () => {
    const session = readSession(
      JSON.stringify({
        conns: [{ id: 'c1', mainTab: 'query', activeTabIndex: 1 }, { id: 5 }, null, { id: 'c2', mainTab: 'weird' }],
        activeId: 7,
        tabs: [
          { connectionId: 'c1', title: 'Q', sql: 's', params: { p: { type: 'int', value: 1 }, bad: 3 } },
          { title: 'x' },
        ],
      }),
    );
    expect(session).toEqual({
      conns: [
        { id: 'c1', mainTab: 'query', activeTabIndex: 1 },
        { id: 'c2', mainTab: 'data', activeTabIndex: -1 },
      ],
      activeId: null,
      tabs: [{ connectionId: 'c1', title: 'Q', sql: 's', params: { p: { type: 'int', value: 1 } } }],
    });
  });

  it('names the key after the window', () => {
    expect(sessionKeyFor('main')).toBe('trelvane.session');
    expect(sessionKeyFor('win-2')).toBe('trelvane.session.win-2');
  });
});
