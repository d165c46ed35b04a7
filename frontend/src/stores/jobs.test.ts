import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({ cancelJob: vi.fn() }));

vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return { errorText: actual.errorText, listen: vi.fn(async () => () => {}), api: bridge };
});

import { formatBytes, jobPercent, jobStatusLine, newJobEntry, useJobsStore, type JobEntry } from './jobs';

type Event = [string, Record<string, unknown>];

beforeEach(() => {
  setActivePinia(createPinia());
  vi.clearAllMocks();
  bridge.cancelJob.mockResolvedValue(true);
});

function started(id = 'j1', kind = 'export', label = 'Export → out.csv'): Event {
  return ['job:started', { id, kind, label }];
}

describe('jobs store events', () => {
  it.each<[string, Event[], Partial<JobEntry> | null]>([
    ['started adds a running export', [started()], { status: 'running', kind: 'export', phase: 'starting', rows: 0 }],
    ['an unknown kind counts as export', [started('j1', 'vacuum', 'x')], { kind: 'export', label: 'x' }],
    ['a known kind is kept', [started('j1', 'backup')], { kind: 'backup' }],
    ['no label: the kind', [['job:started', { id: 'j1', kind: 'import' }]], { label: 'import' }],
    ['no id: nothing', [['job:started', { kind: 'export' }]], null],
    [
      'progress copies numbers and a non-empty phase',
      [
        started(),
        ['job:progress', { id: 'j1', rows: 5, bytes: 10, phase: 'exporting' }],
        ['job:progress', { id: 'j1', phase: '' }],
      ],
      { rows: 5, bytes: 10, phase: 'exporting' },
    ],
    [
      'totals cleared by null',
      [started(), ['job:progress', { id: 'j1', totalRows: 10 }], ['job:progress', { id: 'j1', totalRows: null }]],
      { totalRows: null },
    ],
    [
      'done applies its progress, then settles',
      [started(), ['job:done', { id: 'j1', result: 7, progress: { rows: 7, phase: 'finishing the file' } }]],
      { status: 'done', rows: 7, result: 7, phase: 'finishing the file' },
    ],
    [
      'late progress after done is dropped',
      [
        started(),
        ['job:done', { id: 'j1', result: 3, progress: { rows: 3 } }],
        ['job:progress', { id: 'j1', rows: 99 }],
      ],
      { status: 'done', rows: 3 },
    ],
    [
      'an error after done changes nothing',
      [started(), ['job:done', { id: 'j1', result: 3 }], ['job:error', { id: 'j1', error: { message: 'x' } }]],
      { status: 'done' },
    ],
    [
      'cancelled error',
      [
        started(),
        [
          'job:error',
          {
            id: 'j1',
            cancelled: true,
            error: { kind: 'queryError', message: 'Cancelled. The partial file was removed.' },
          },
        ],
      ],
      { status: 'cancelled', error: 'Cancelled. The partial file was removed.' },
    ],
    [
      'failed with a detail',
      [
        started(),
        [
          'job:error',
          { id: 'j1', cancelled: false, error: { kind: 'internal', message: 'disk full', detail: 'ENOSPC' } },
        ],
      ],
      { status: 'error', error: 'disk full — ENOSPC' },
    ],
    ['events for unknown ids are ignored', [['job:progress', { id: 'zz', rows: 1 }]], null],
  ])('%s', (_what, events, expected) => {
    const store = useJobsStore();
    for (const [name, payload] of events) store.handleEvent(name, payload);
    if (expected === null) expect(store.jobs).toEqual([]);
    else expect(store.jobs[0]).toMatchObject(expected);
  });

  it.each([
    ['answer first', 'done', 5],
    ['job:done first', 'done', 6],
  ])('run: the %s decides', async (order, status, result) => {
    const store = useJobsStore();
    let id = '';
    const answer = store.run('export', 'Export → a.csv', async (jobId) => {
      id = jobId;
      if (order === 'job:done first') store.handleEvent('job:done', { id: jobId, result: 6 });
      return 5;
    });
    await expect(answer).resolves.toBe(5);
    store.handleEvent('job:done', { id, result: 99 });
    expect(store.jobs[0]).toMatchObject({ status, result });
  });

  it.each([
    ['Cancelled. The partial file was removed.', 'cancelled'],
    ['no such table: missing', 'error'],
  ])('run: a failed start "%s" settles as %s and passes the failure on', async (message, status) => {
    const store = useJobsStore();
    await expect(store.run('export', 'x', async () => Promise.reject({ kind: 'queryError', message }))).rejects.toEqual(
      {
        kind: 'queryError',
        message,
      },
    );
    expect(store.jobs[0]).toMatchObject({ status, error: message });
  });

  it('cancel marks the phase and asks the back end once; dismiss keeps running entries', () => {
    const store = useJobsStore();
    store.handleEvent(...started('a'));
    store.handleEvent(...started('b'));
    store.handleEvent('job:done', { id: 'b', result: 1 });
    store.cancel('a');
    store.cancel('b');
    expect(bridge.cancelJob.mock.calls).toEqual([['a']]);
    expect(store.jobs[0]!.phase).toBe('cancelling');
    store.dismiss('a');
    store.dismiss('b');
    expect(store.jobs.map((entry) => entry.id)).toEqual(['a']);
  });
});

describe('jobs tray lines', () => {
  const entry = (fields: Partial<JobEntry>): JobEntry => ({ ...newJobEntry('j', 'export', 'x', 0), ...fields });
  it.each<[string, Partial<JobEntry>, number, string, number | null]>([
    ['running, no totals, too early for a rate', { rows: 1500 }, 100, '1,500 rows', null],
    ['running with a rate', { rows: 3000 }, 2000, '3,000 rows · 1,500 rows/s', null],
    ['running with bytes', { rows: 10, bytes: 512, totalBytes: 2048 }, 100, '10 rows · 512 B of 2 KB', 25],
    ['rows total', { rows: 50, totalRows: 200 }, 100, '50 rows', 25],
    ['rejected', { rows: 4, rejected: 2 }, 100, '4 rows · 2 rejected', null],
    ['done', { status: 'done', rows: 7, endedAt: 10 }, 100, '7 rows', 100],
    ['done with summary', { status: 'done', summary: 'Imported 7 rows' }, 100, 'Imported 7 rows', 100],
    ['done with rejects', { status: 'done', rows: 7, rejected: 1 }, 100, '7 rows · 1 rejected', 100],
    ['cancelled', { status: 'cancelled' }, 100, 'Cancelled', null],
    ['failed', { status: 'error', error: 'boom' }, 100, 'boom', null],
    ['failed without text', { status: 'error' }, 100, 'Failed', null],
  ])('%s', (_what, fields, now, line, percent) => {
    expect(jobStatusLine(entry(fields), now)).toBe(line);
    expect(jobPercent(entry(fields))).toBe(percent);
  });

  it.each([
    [1023, '1023 B'],
    [1536, '2 KB'],
    [5 * 1024 ** 2 + 100_000, '5.1 MB'],
    [3 * 1024 ** 3, '3.00 GB'],
  ])('%i bytes read %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});
