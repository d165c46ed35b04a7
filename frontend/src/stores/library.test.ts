import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  libraryList: vi.fn(),
  libraryInfo: vi.fn(),
  libraryCreate: vi.fn(),
  libraryRead: vi.fn(),
  libraryWrite: vi.fn(),
  libraryWithChart: vi.fn(),
  libraryWriteChart: vi.fn(),
  libraryReadChart: vi.fn(),
  closeSession: vi.fn(),
}));
vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return { errorText: actual.errorText, isConflict: actual.isConflict, api: bridge };
});

import { useLibraryStore, type LibraryEntry } from './library';
import { useQueriesStore } from './queries';
import { kMigratedKey, kOldSavedQueriesKey, useSavedQueriesStore } from './savedQueries';

function entry(rel: string, text: string, mtimeMs = 1): LibraryEntry {
  return { path: `/lib/${rel}`, rel, mtimeMs, size: text.length, header: {}, text };
}

function listing(entries: LibraryEntry[]) {
  return { root: '/lib', entries, folders: [], truncated: false };
}

beforeEach(() => {
  setActivePinia(createPinia());
  for (const fn of Object.values(bridge)) fn.mockReset();
  localStorage.clear();
});

describe('library refresh', () => {
  it('runs one listing at a time and exactly one more for any asks during it', async () => {
    let release: () => void = () => {};
    bridge.libraryList.mockImplementation(
      () => new Promise((resolve) => (release = () => resolve(listing([entry('a.sql', 'x')])))),
    );
    const library = useLibraryStore();
    const first = library.refresh();
    const asks = [library.refresh(), library.refresh(), library.refresh()];
    release();
    await vi.waitFor(() => expect(bridge.libraryList).toHaveBeenCalledTimes(2));
    release();
    await Promise.all([first, ...asks]);
    expect(bridge.libraryList).toHaveBeenCalledTimes(2);
    expect(library.entries.map((e) => e.rel)).toEqual(['a.sql']);
  });

  it('keeps the previous entries and shows the error when a listing fails', async () => {
    bridge.libraryList.mockResolvedValueOnce(listing([entry('a.sql', 'x')]));
    bridge.libraryList.mockRejectedValueOnce({ message: 'the library folder is gone' });
    const library = useLibraryStore();
    await library.refresh();
    await library.refresh();
    expect(library.entries).toHaveLength(1);
    expect(library.error).toBe('the library folder is gone');
    expect(library.loaded).toBe(true);
  });
});

describe('moving the old saved queries', () => {
  it('numbers clashes, skips what is already there, and runs once', async () => {
    const files = [entry('a.sql', 'select other')];
    bridge.libraryList.mockImplementation(() => Promise.resolve(listing([...files])));
    bridge.libraryCreate.mockImplementation((rel: string, body: string) => {
      files.push(entry(rel, body));
      return Promise.resolve({ entry: entry(rel, body), text: body });
    });
    localStorage.setItem(
      kOldSavedQueriesKey,
      JSON.stringify([
        { name: 'a', sql: 'select 1' },
        { name: 'a', sql: 'select 2' },
        { name: 'a', sql: ' select other ' },
        { name: 7, sql: 'select 3' },
      ]),
    );
    const saved = useSavedQueriesStore();
    expect(await saved.migrate()).toEqual({ migrated: 2, error: null });
    expect(bridge.libraryCreate.mock.calls).toEqual([
      ['a (2).sql', 'select 1', { name: 'a' }],
      ['a (3).sql', 'select 2', { name: 'a' }],
    ]);
    expect(localStorage.getItem(kOldSavedQueriesKey)).toBeNull();
    expect(localStorage.getItem(kMigratedKey)).toBe('1');
    expect(await saved.migrate()).toEqual({ migrated: 0, error: null });
    expect(bridge.libraryCreate).toHaveBeenCalledTimes(2);
  });

  it('keeps the old queries for the next start when a file cannot be made', async () => {
    bridge.libraryList.mockResolvedValue(listing([]));
    bridge.libraryCreate.mockRejectedValue({ message: 'disk full' });
    const old = JSON.stringify([{ name: 'q', sql: 'select 1' }]);
    localStorage.setItem(kOldSavedQueriesKey, old);
    expect(await useSavedQueriesStore().migrate()).toEqual({ migrated: 0, error: 'disk full' });
    expect(localStorage.getItem(kOldSavedQueriesKey)).toBe(old);
    expect(localStorage.getItem(kMigratedKey)).toBeNull();
  });
});

describe('tabs restored from the last session', () => {
  const file = (text: string, header: object = {}) => ({
    entry: { ...entry('q.sql', text, 7), header },
    text,
  });

  it.each([
    [
      'a clean tab shows the file as it is now',
      file('select 2', { name: 'Totals' }),
      null,
      ['select 2', 'Totals', 'select 2', 7, false],
    ],
    [
      'a dirty tab keeps its text and title',
      file('select 2', { name: 'Totals' }),
      'select 2 -- mine',
      ['select 2 -- mine', 'Session title', 'select 2', 7, false],
    ],
    [
      'a lost file keeps the unsaved text',
      null,
      'select 2 -- mine',
      ['select 2 -- mine', 'Session title', '', undefined, true],
    ],
    ['a lost file of a clean tab is marked', null, null, ['', 'Session title', '', undefined, true]],
  ])('%s', async (_case, read, dirtySql, [sql, title, savedSql, mtime, missing]) => {
    const queries = useQueriesStore();
    const tab = queries.addTab('c', '', 'Session title');
    if (read) bridge.libraryRead.mockResolvedValueOnce(read);
    else bridge.libraryRead.mockRejectedValueOnce({ message: 'not found' });
    await queries.restoreFile(tab, '/lib/q.sql', dirtySql);
    expect([tab.sql, tab.title, tab.savedSql, tab.fileMtimeMs, tab.fileMissing]).toEqual([
      sql,
      title,
      savedSql,
      mtime,
      missing,
    ]);
    expect(tab.filePath).toBe('/lib/q.sql');
  });

  it('loads the file’s chart, unless the session restored one over it', async () => {
    const fileChart = { mark: 'bar' };
    const queries = useQueriesStore();
    const plain = queries.addTab('c');
    bridge.libraryRead.mockResolvedValueOnce(file('select 1', { chart: 'q.chart.json' }));
    bridge.libraryReadChart.mockResolvedValueOnce(fileChart);
    await queries.restoreFile(plain, '/lib/q.sql', null);
    expect([plain.chartSpec, plain.resultView, plain.chartAuto]).toEqual([fileChart, 'chart', false]);

    const cleared = queries.addTab('c');
    cleared.chartSpec = null;
    cleared.resultView = 'grid';
    bridge.libraryRead.mockResolvedValueOnce(file('select 1', { chart: 'q.chart.json' }));
    bridge.libraryReadChart.mockResolvedValueOnce(fileChart);
    await queries.restoreFile(cleared, '/lib/q.sql', null);
    expect([cleared.chartSpec, cleared.resultView, cleared.savedChart]).toEqual([null, 'grid', fileChart]);
  });
});

describe('tabs bound to files', () => {
  function boundTab(text: string) {
    const queries = useQueriesStore();
    const tab = queries.addTab('c');
    queries.bindFile(tab, { path: '/lib/q.sql', text, mtimeMs: 1, header: {}, rel: 'q.sql' });
    return { queries, tab: queries.byId(tab.id)! };
  }

  it('follows a change on disk when clean, tells a dirty tab, and marks a lost file', async () => {
    const { queries, tab } = boundTab('select 1');
    bridge.libraryRead.mockResolvedValueOnce({ entry: entry('q.sql', 'select 2', 2), text: 'select 2' });
    await queries.onDiskChanged(['/lib/q.sql']);
    expect([tab.sql, tab.savedSql, tab.diskChanged]).toEqual(['select 2', 'select 2', false]);

    tab.sql = 'select 2 -- mine';
    bridge.libraryRead.mockResolvedValueOnce({ entry: entry('q.sql', 'select 3', 3), text: 'select 3' });
    await queries.onDiskChanged([]);
    expect([tab.sql, tab.savedSql, tab.diskChanged]).toEqual(['select 2 -- mine', 'select 2', true]);

    bridge.libraryRead.mockRejectedValueOnce({ message: 'not found' });
    await queries.onDiskChanged(['/lib/q.sql']);
    expect(tab.fileMissing).toBe(true);
    expect(tab.sql).toBe('select 2 -- mine');

    await queries.onDiskChanged(['/lib/other.sql']);
    expect(bridge.libraryRead).toHaveBeenCalledTimes(3);
  });

  it('saves with the modification time unless forced, and leaves the tab as it was on a conflict', async () => {
    const { queries, tab } = boundTab('select 1');
    tab.sql = 'select 9';
    bridge.libraryWrite.mockRejectedValueOnce({ kind: 'conflictOnCommit', message: 'changed on disk' });
    await expect(queries.saveToFile(tab)).rejects.toMatchObject({ kind: 'conflictOnCommit' });
    expect(bridge.libraryWrite).toHaveBeenLastCalledWith('/lib/q.sql', 'select 9', 1);
    expect(tab.savedSql).toBe('select 1');
    bridge.libraryWrite.mockResolvedValueOnce(entry('q.sql', 'select 9', 5));
    await queries.saveToFile(tab, true);
    expect(bridge.libraryWrite).toHaveBeenLastCalledWith('/lib/q.sql', 'select 9', null);
    expect([tab.savedSql, tab.fileMtimeMs, queries.isDirty(tab)]).toEqual(['select 9', 5, false]);
  });

  it('writes a changed chart beside the query and removes a dropped one', async () => {
    const { queries, tab } = boundTab('select 1');
    queries.setChart(tab, { mark: 'bar' }, false);
    expect(queries.isDirty(tab)).toBe(true);
    bridge.libraryWithChart.mockResolvedValue('-- chart: q.vl.json\nselect 1');
    bridge.libraryWrite.mockImplementation((path: string, text: string) =>
      Promise.resolve({ ...entry('q.sql', text, 2), header: { chart: 'q.vl.json' } }),
    );
    await queries.saveToFile(tab);
    expect(bridge.libraryWithChart).toHaveBeenLastCalledWith('select 1', 'q.vl.json');
    expect(bridge.libraryWriteChart).toHaveBeenLastCalledWith('/lib/q.sql', 'q.vl.json', { mark: 'bar' });
    expect(queries.isDirty(tab)).toBe(false);

    queries.setChart(tab, null, false);
    bridge.libraryWithChart.mockResolvedValue('select 1');
    await queries.saveToFile(tab);
    expect(bridge.libraryWithChart).toHaveBeenLastCalledWith('-- chart: q.vl.json\nselect 1', null);
    expect(bridge.libraryWriteChart).toHaveBeenLastCalledWith('/lib/q.sql', 'q.vl.json', null);
  });
});
