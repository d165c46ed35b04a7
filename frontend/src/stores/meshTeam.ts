// A connection's domains and suggested domains. The list follows the "datamap:domains" event for every connection
// whose domains this page has read.

import { defineStore } from 'pinia';
import { reactive } from 'vue';
import { domainsApi, errorText, listen } from '../bridge/commands';

export interface Domain {
  id: string;
  name: string;
  owner: string | null;
  contact: string | null;
  description: string | null;
  tables: string[];
  acceptedAt: string | null;
  acceptedBy: string | null;
}

export interface TeamEntry {
  domains: Domain[];
  suggestions: Domain[];
  loading: boolean;
  error: string | null;
}

export const kDomainsEvent = 'datamap:domains';

function asDomain(record: Record<string, unknown>): Domain {
  const text = (key: string): string | null => (typeof record[key] === 'string' ? (record[key] as string) : null);
  return {
    id: text('id') ?? '',
    name: text('name') ?? '',
    owner: text('owner'),
    contact: text('contact'),
    description: text('description'),
    tables: Array.isArray(record.tables) ? (record.tables as string[]) : [],
    acceptedAt: text('acceptedAt'),
    acceptedBy: text('acceptedBy'),
  };
}

export const useMeshTeamStore = defineStore('meshTeam', () => {
  const byConn = reactive<Record<string, TeamEntry>>({});
  let subscribed: Promise<unknown> | null = null;

  function of(connId: string): TeamEntry {
    byConn[connId] ??= { domains: [], suggestions: [], loading: false, error: null };
    return byConn[connId];
  }

  async function loadDomains(connId: string): Promise<void> {
    const entry = of(connId);
    try {
      entry.domains = (await domainsApi.domains(connId)).map(asDomain);
      entry.error = null;
    } catch (error) {
      entry.error = errorText(error);
    }
  }

  async function suggest(connId: string): Promise<void> {
    const entry = of(connId);
    entry.loading = true;
    try {
      entry.suggestions = (await domainsApi.suggestDomains(connId)).map(asDomain);
    } catch (error) {
      entry.error = errorText(error);
    } finally {
      entry.loading = false;
    }
  }

  async function save(connId: string, domain: Domain): Promise<Domain> {
    const saved = asDomain(await domainsApi.saveDomain(connId, { ...domain, tables: [...domain.tables] }));
    await loadDomains(connId);
    if (!domain.acceptedAt) await suggest(connId);
    return saved;
  }

  async function remove(connId: string, domainId: string): Promise<void> {
    await domainsApi.deleteDomain(connId, domainId);
    await loadDomains(connId);
  }

  function ensureEvents(): Promise<unknown> {
    subscribed ??= listen<{ connectionId?: string }>(kDomainsEvent, ({ payload }) => {
      const connId = payload?.connectionId;
      if (connId && byConn[connId]) void loadDomains(connId);
    }).catch((error: unknown) => {
      subscribed = null;
      throw error;
    });
    return subscribed.catch(() => {});
  }

  return { byConn, of, loadDomains, suggest, save, remove, ensureEvents };
});
