import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import expectedCatalogue from './catalogue.expected.json';
import {
  apiRows,
  dataLinksRows,
  datamapRows,
  domainsRows,
  opsRows,
  roomsRows,
  standaloneRows,
  storyMapRows,
  subjectRows,
} from './catalogue';
import type { CommandRow } from './commandRows';
import {
  api,
  currentWindowLabel,
  dataLinksApi,
  datamapApi,
  emitTo,
  emitToWindow,
  listen,
  listenHere,
  openAssistantWindow,
  opsApi,
  pickOpenPath,
  pickSavePath,
  subjectApi,
} from './commands';
import { fakeHost, failed, ok, type FakeHost, type Message } from './fakeHost';

const kConfig = { id: 'c', name: 'c', engine: 'sqlite', color: 'gray', isProduction: false };

const allRows: Record<string, CommandRow>[] = [
  apiRows,
  datamapRows,
  dataLinksRows,
  subjectRows,
  domainsRows,
  roomsRows,
  opsRows,
  storyMapRows,
  standaloneRows(() => null),
];

let host: FakeHost;

// The page's bridge reads the program's globals: install a fake program window.
function installHost(answer: (message: Message) => unknown = () => ok(null), label = 'main'): void {
  host = fakeHost(answer, label);
  vi.stubGlobal('webkit', host.webkit);
  vi.stubGlobal('__PELMAR_LABEL__', label);
}

const sentArgs = () => host.messages.map((message) => message['args']);

beforeEach(() => installHost());
afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe('the catalogue', () => {
  const rows = allRows.flatMap((group) => Object.entries(group));

  it('covers every command the back end dispatches, no more and no fewer', () => {
    const commands = new Set(rows.map(([, commandRow]) => commandRow.command));
    expect([...commands].sort()).toEqual(Object.keys(expectedCatalogue).sort());
    expect(Object.keys(api)).toHaveLength(146);
  });

  it('sends each command with its argument keys in order', () => {
    const expected = expectedCatalogue as Record<string, string[]>;
    for (const [name, commandRow] of rows) {
      // diffSchema's form is never sent; openAssistantWindow reads its one key from storage.
      if (name === 'diffSchema' || name === 'openAssistantWindow') continue;
      expect(commandRow.keys, name).toEqual(expected[commandRow.command]);
    }
    expect(apiRows.diffSchema.keys).toEqual(['sourceId', 'targetId', 'includeDrops']);
  });

  it('repeats exactly the 38 reads (and one save) after a lost connection', () => {
    const retried = rows.filter(([, entry]) => entry.retried === true).map(([, entry]) => entry.command);
    // prettier-ignore
    expect(retried.sort()).toEqual(
      [
        'list_tables', 'list_functions', 'function_definition', 'fetch_rows', 'scan_keys', 'get_redis_value',
        'schema_columns', 'table_primary_key', 'table_structure', 'list_sessions', 'script_table', 'dump_schema',
        'list_objects', 'list_databases', 'column_enums', 'incoming_foreign_keys', 'datamap_graph',
        'datamap_columns', 'datamap_sample', 'datamap_impact', 'datamap_touches', 'datamap_paths',
        'datamap_why_duplicates', 'datamap_measure', 'datamap_follow', 'datamap_vfks', 'datamap_pii_scan',
        'datamap_subject', 'datamap_deletion_plan', 'datamap_domain_save', 'datamap_domain_suggest',
        'datamap_contracts', 'ops_sessions', 'ops_top_queries', 'ops_table_stats', 'ops_server',
        'storymap_follow_start', 'storymap_check_link',
      ].sort(),
    );
  });
});

describe('argument objects', () => {
  const table = { schema: 'public', name: 'users', kind: 'table' };
  const param = { name: 'a', value: 1, type: 'int' };
  const file = { name: 'a.png', data: 'AA' };
  const [left, right] = [
    { kind: 'connection', id: 'a' },
    { kind: 'connection', id: 'b' },
  ];
  const dump = { data: true, copy: false, gzip: false };
  const exported = { id: 'c', sql: 's', format: 'csv', path: '/p' };
  const unset = { csv: null, extra: null };
  type Case = [string, () => Promise<unknown>, string, Record<string, unknown>];
  // A table: one case per row.
  // prettier-ignore
  const cases: Case[] = [
    ['a command without arguments', () => api.listJobs(), 'list_jobs', {}],
    ['run_query without an origin', () => api.runQuery('c', 'SELECT 1', 'q', 't'), 'run_query',
      { id: 'c', sql: 'SELECT 1', queryId: 'q', tabId: 't', params: null }],
    ['run_query with empty params', () => api.runQuery('c', 's', 'q', 't', []), 'run_query',
      { id: 'c', sql: 's', queryId: 'q', tabId: 't', params: null }],
    ['run_query guarded', () => api.runQuery('c', 's', 'q', 't', [param], 'guarded'), 'run_query',
      { id: 'c', sql: 's', queryId: 'q', tabId: 't', params: [param], origin: 'guarded' }],
    ['connect without a database', () => api.connect('c'), 'connect', { id: 'c', database: null }],
    ['save_connection without secrets', () => api.saveConnection(kConfig), 'save_connection',
      { config: kConfig, password: null, sshSecret: null }],
    ['explain_query without a tab', () => api.explainQuery('c', 's'), 'explain_query',
      { id: 'c', sql: 's', tabId: null }],
    ['explain_analyze defaults', () => opsApi.explainAnalyze('c', 's'), 'explain_analyze',
      { id: 'c', sql: 's', tabId: null, buffers: true, confirmProduction: false, tabInTransaction: false }],
    ['export_query without filters', () => api.exportQuery('c', 's', 'csv', '/p'), 'export_query',
      { ...exported, columns: null, params: null, resultSet: null, filters: null, ...unset }],
    ['export_query with empty lists', () => api.exportQuery('c', 's', 'csv', '/p', ['a'], [], 0, []), 'export_query',
      { ...exported, columns: ['a'], params: null, resultSet: 0, filters: null, ...unset }],
    ['export_table without filters', () => api.exportTable('c', table, 'csv', '/p'), 'export_table',
      { id: 'c', table, format: 'csv', path: '/p', sort: null, filters: [], columns: null, ...unset }],
    ['import_table defaults', () => api.importTable('c', table, 'csv', '/p'), 'import_table',
      { id: 'c', table, format: 'csv', path: '/p', confirmProduction: false, jobId: null }],
    ['write_xlsx_file columns',
      () => api.writeXlsxFile('/p', [{ name: 'a', dataType: 'int', width: 3 }, { name: 'b' }], [[1, 2]]),
      'write_xlsx_file',
      { path: '/p', columns: [{ name: 'a', dataType: 'int' }, { name: 'b', dataType: '' }], rows: [[1, 2]] }],
    ['backup_start options', () => api.backupStart('c', '/p', { format: 'custom' }, 'j'), 'backup_start',
      { id: 'c', path: '/p', options: { format: 'custom' }, jobId: 'j' }],
    ['audit_query defaults', () => api.auditQuery({}), 'audit_query', { filter: {}, offset: 0, limit: 200 }],
    ['search_history defaults', () => api.searchHistory('c'), 'search_history',
      { connectionId: 'c', q: '', status: null, limit: 200, offset: 0 }],
    ['library_create without a header', () => api.libraryCreate('f/q', 'SELECT 1'), 'library_create',
      { rel: 'f/q', body: 'SELECT 1', header: null }],
    ['library_create with a header', () => api.libraryCreate('f/q', 'b', { name: 'Q' }), 'library_create',
      { rel: 'f/q', body: 'b', header: { name: 'Q', params: [], extra: [] } }],
    ['library_reveal without a path', () => api.libraryReveal(), 'library_reveal', { path: null }],
    ['library_save_dialog without a name', () => api.librarySaveDialog(), 'library_save_dialog',
      { defaultName: null }],
    ['redis_stream_range default count', () => api.redisStreamRange('c', 'k', null), 'redis_stream_range',
      { id: 'c', key: 'k', start: null, count: 200 }],
    ['redis_edit unconfirmed', () => api.redisEdit('c', 'k', { op: 'hdel' }), 'redis_edit',
      { id: 'c', key: 'k', edit: { op: 'hdel' }, confirmProduction: false }],
    ['kill_server_session confirmed', () => api.killServerSession('c', '12', 'terminate', true),
      'kill_server_session', { id: 'c', sessionId: '12', mode: 'terminate', confirmProduction: true }],
    ['ops_top_queries default limit', () => opsApi.topQueries('c'), 'ops_top_queries', { id: 'c', limit: 50 }],
    ['datamap_graph default', () => datamapApi.graph('c'), 'datamap_graph', { id: 'c', refresh: false }],
    ['datamap_paths defaults', () => dataLinksApi.paths('c', 't:a', 't:b'), 'datamap_paths',
      { id: 'c', from: 't:a', to: 't:b', k: 3, includeAssumed: false }],
    ['datamap_pii_scan of every table', () => subjectApi.piiScan('c'), 'datamap_pii_scan',
      { id: 'c', tables: null }],
    ['ai_send leaves out empty extras', () => api.aiSend('v', 'c', null, 'hi', {}, undefined, [], []), 'ai_send',
      { conversationId: 'v', connectionId: 'c', database: null, text: 'hi', options: {}, attachments: null }],
    ['ai_send with extras', () => api.aiSend('v', 'c', 'db', 'hi', {}, [{ kind: 'table' }], ['c2'], [file]), 'ai_send',
      { conversationId: 'v', connectionId: 'c', database: 'db', text: 'hi', options: {},
        attachments: [{ kind: 'table' }], extraConnections: ['c2'], files: [file] }],
    ['ai_reread without a limit', () => api.aiReread('c', 's'), 'ai_reread',
      { connectionId: 'c', sql: 's', limit: null }],
    ['diffSides sends the two sides', () => api.diffSides(left, right, false), 'diff_schema',
      { source: left, target: right, includeDrops: false }],
    ['exportDatabase calls the _cmd command', () => api.exportDatabase('c', '/p', dump, 'j'), 'export_database_cmd',
      { id: 'c', path: '/p', options: dump, jobId: 'j' }],
    ['pick_open_path without options', () => pickOpenPath(), 'pick_open_path', { options: {} }],
    ['pick_save_path with options', () => pickSavePath({ title: 'Save', defaultPath: 'a.csv' }), 'pick_save_path',
      { options: { title: 'Save', defaultPath: 'a.csv' } }],
  ];

  it.each(cases)('%s', async (_name, call, command, args) => {
    await call();
    expect(host.messages).toEqual([{ kind: 'invoke', cmd: command, args }]);
  });

  it('gives each call its own copy of a default list', async () => {
    await api.exportTable('c', table, 'csv', '/p');
    await api.exportTable('c', table, 'csv', '/p');
    const [first, second] = sentArgs() as { filters: unknown[] }[];
    expect(first?.filters).not.toBe(second?.filters);
  });
});

describe('the repeat after a lost connection', () => {
  const lost = { kind: 'connectionFailed', message: 'server closed the connection unexpectedly' };

  it('repeats a retried read once with the same arguments', async () => {
    let calls = 0;
    installHost(() => (++calls === 1 ? failed(lost) : ok([{ name: 't' }])));
    await expect(api.listTables('c')).resolves.toEqual([{ name: 't' }]);
    expect(sentArgs()).toEqual([{ id: 'c' }, { id: 'c' }]);
  });

  it('never repeats a command outside the list', async () => {
    installHost(() => failed(lost));
    await expect(api.runQuery('c', 's', 'q', 't')).rejects.toBe(lost);
    expect(host.messages).toHaveLength(1);
  });
});

describe('openAssistantWindow', () => {
  const bounds = { x: 10, y: 20, width: 560, height: 820 };
  it.each([
    ['valid saved bounds', JSON.stringify(bounds), bounds],
    ['a missing value', JSON.stringify({ x: 10, y: 20, width: 560 }), null],
    ['a non-numeric value', JSON.stringify({ x: '10', y: 20, width: 560, height: 820 }), null],
    ['an unparsable value', '{x:', null],
    ['nothing saved', null, null],
  ])('sends %s as %j', async (_name, stored, bounds) => {
    if (stored !== null) localStorage.setItem('trelvane.aiWindow', stored);
    await openAssistantWindow();
    expect(host.messages).toEqual([{ kind: 'invoke', cmd: 'open_assistant_window', args: { bounds } }]);
  });

  it('sends null when storage fails', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('storage disabled');
    });
    await openAssistantWindow();
    expect(sentArgs()).toEqual([{ bounds: null }]);
    vi.restoreAllMocks();
  });
});

describe('event functions', () => {
  const deliver = (event: string, payload: unknown) =>
    (globalThis as { __pelmarEvent?: (event: string, payload: unknown) => void }).__pelmarEvent?.(event, payload);

  it("reads this window's label", () => {
    installHost(undefined, 'tab__win-3__1');
    expect(currentWindowLabel()).toBe('tab__win-3__1');
  });

  it('listenHere hands the payload alone, until its subscription ends', async () => {
    installHost(undefined, 'tab__main__1');
    const handler = vi.fn();
    const unlisten = await listenHere('tabwin:init', handler);
    deliver('tabwin:init', { payload: 1, connName: 'x' });
    unlisten();
    deliver('tabwin:init', { payload: 2, connName: 'x' });
    expect(handler.mock.calls).toEqual([[{ payload: 1, connName: 'x' }]]);
  });

  it('listen hands the whole delivered event', async () => {
    const handler = vi.fn();
    const unlisten = await listen('job:done', handler);
    deliver('job:done', { id: 'j' });
    unlisten();
    expect(handler).toHaveBeenCalledWith(expect.objectContaining({ event: 'job:done', payload: { id: 'j' } }));
  });

  it("a subscription for another window's label hears nothing here", async () => {
    const handler = vi.fn();
    const unlisten = await listen('aiw:ready', handler, { target: 'assistant-main' });
    deliver('aiw:ready', {});
    unlisten();
    expect(handler).not.toHaveBeenCalled();
  });

  it.each([
    ['to a window label', () => emitToWindow('main', 'aiw:ready', {}), { target: 'main' }],
    ['to a string label', () => emitTo('tab__main__1', 'tabwin:close', null), { target: 'tab__main__1' }],
    ['to any window', () => emitTo({ kind: 'Any' }, 'aiw:ready', {}), {}],
  ])('emits %s', async (_name, emit, target) => {
    await emit();
    expect(host.messages).toHaveLength(1);
    expect(host.messages[0]).toMatchObject({ kind: 'emit', ...target });
    expect('target' in (host.messages[0] ?? {})).toBe('target' in target);
  });
});
