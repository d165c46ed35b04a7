import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  subject: { subject: vi.fn() },
  domains: { domains: vi.fn(), saveDomain: vi.fn(), deleteDomain: vi.fn(), suggestDomains: vi.fn() },
  listen: vi.fn(),
}));

vi.mock('../bridge/commands', async (importActual) => {
  const actual = await importActual<typeof import('../bridge/commands')>();
  return { errorText: actual.errorText, subjectApi: bridge.subject, domainsApi: bridge.domains, listen: bridge.listen };
});

import { useMeshSubjectStore } from './meshSubject';
import { useMeshTeamStore, type Domain } from './meshTeam';

function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void; reject: (error: unknown) => void } {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

const start = { table: 't:public.customers', key: [['id', 42]] as [string, number][] };
const report = (n: number) => ({
  tables: [{ node: 't:public.customers', count: n }],
  notChecked: [],
  generatedAt: 'g',
});
const domain = (name: string, acceptedAt: string | null = null): Domain => ({
  id: '',
  name,
  owner: null,
  contact: null,
  description: null,
  tables: ['t:public.a'],
  acceptedAt,
  acceptedBy: null,
});

beforeEach(() => {
  setActivePinia(createPinia());
  vi.resetAllMocks();
});

describe('meshSubject store', () => {
  it.each<[string, boolean]>([
    ['an older answer', true],
    ['an older failure', false],
  ])('drops %s once a newer report replaced it', async (_, succeeds) => {
    const store = useMeshSubjectStore();
    const first = deferred<unknown>();
    bridge.subject.subject.mockReturnValueOnce(first.promise).mockResolvedValueOnce(report(2));
    const older = store.open('c1', start, 'first');
    await store.open('c1', start, 'second');
    if (succeeds) first.resolve(report(1));
    else first.reject(new Error('lost'));
    await older;
    expect(store.byConn.c1).toMatchObject({ label: 'second', report: report(2), error: null, loading: false });
  });

  it('keeps the error text of the current report', async () => {
    const store = useMeshSubjectStore();
    bridge.subject.subject.mockRejectedValueOnce(new Error('no such table'));
    await store.open('c1', start, 'x');
    expect(bridge.subject.subject).toHaveBeenCalledWith('c1', start);
    expect(store.byConn.c1).toMatchObject({ report: null, error: 'no such table', loading: false });
  });
});

describe('meshTeam store', () => {
  it.each<[string, string | null, number]>([
    ['a new or suggested domain asks for suggestions again', null, 1],
    ['an accepted domain does not', '2026-01-01', 0],
  ])('%s', async (_, acceptedAt, suggestCalls) => {
    const store = useMeshTeamStore();
    bridge.domains.saveDomain.mockResolvedValueOnce({ ...domain('Sales'), id: 'd1' });
    bridge.domains.domains.mockResolvedValueOnce([{ ...domain('Sales'), id: 'd1', acceptedAt: 'now' }]);
    bridge.domains.suggestDomains.mockResolvedValueOnce([]);
    const saved = await store.save('c1', domain('Sales', acceptedAt));
    expect(saved.id).toBe('d1');
    expect(store.of('c1').domains.map((d) => d.id)).toStrictEqual(['d1']);
    expect(bridge.domains.suggestDomains).toHaveBeenCalledTimes(suggestCalls);
  });

  it('passes a failed save on and keeps the list', async () => {
    const store = useMeshTeamStore();
    bridge.domains.domains.mockResolvedValueOnce([domain('Old')]);
    await store.loadDomains('c1');
    bridge.domains.saveDomain.mockRejectedValueOnce(new Error('A domain needs a name'));
    await expect(store.save('c1', domain(''))).rejects.toThrow('A domain needs a name');
    expect(store.of('c1').domains.map((d) => d.name)).toStrictEqual(['Old']);
  });

  it('keeps the domains and the error text when a reload fails, and clears it on the next', async () => {
    const store = useMeshTeamStore();
    bridge.domains.domains.mockResolvedValueOnce([domain('A')]).mockRejectedValueOnce(new Error('gone'));
    await store.loadDomains('c1');
    await store.loadDomains('c1');
    expect(store.of('c1')).toMatchObject({ error: 'gone' });
    expect(store.of('c1').domains).toHaveLength(1);
    bridge.domains.domains.mockResolvedValueOnce([]);
    await store.loadDomains('c1');
    expect(store.of('c1')).toMatchObject({ error: null, domains: [] });
  });

  it('suggest keeps the error text and ends loading', async () => {
    const store = useMeshTeamStore();
    bridge.domains.suggestDomains.mockRejectedValueOnce(new Error('no graph'));
    await store.suggest('c1');
    expect(store.of('c1')).toMatchObject({ loading: false, error: 'no graph', suggestions: [] });
  });

  it('reads the domains again on the event only for connections it has read, and subscribes once', async () => {
    const store = useMeshTeamStore();
    let handler: (event: { payload: { connectionId: string } }) => void = () => {};
    bridge.listen.mockImplementation((_event: string, given: typeof handler) => {
      handler = given;
      return Promise.resolve(() => {});
    });
    bridge.domains.domains.mockResolvedValue([]);
    store.of('c1');
    await store.ensureEvents();
    await store.ensureEvents();
    expect(bridge.listen).toHaveBeenCalledTimes(1);
    expect(bridge.listen).toHaveBeenCalledWith('datamap:domains', expect.any(Function));
    handler({ payload: { connectionId: 'c2' } });
    handler({ payload: { connectionId: 'c1' } });
    expect(bridge.domains.domains).toHaveBeenCalledTimes(1);
    expect(bridge.domains.domains).toHaveBeenCalledWith('c1');
  });

  it('tries to subscribe again after a failed subscription', async () => {
    const store = useMeshTeamStore();
    bridge.listen.mockRejectedValueOnce(new Error('no bridge')).mockResolvedValueOnce(() => {});
    await store.ensureEvents();
    await store.ensureEvents();
    expect(bridge.listen).toHaveBeenCalledTimes(2);
  });
});
