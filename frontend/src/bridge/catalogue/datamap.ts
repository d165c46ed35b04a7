// Data map: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { Domain, FollowOptions, FollowStart, LooseRecord, ObjectNote, TableInfo, VirtualFk } from '../types';
import { row, kRetried } from './rows';
import type { Rows } from './rows';

export interface DatamapApi {
  graph(id: string, refresh?: boolean): Promise<LooseRecord>;
  columns(id: string, node: string): Promise<Rows>;
  sample(id: string, node: string): Promise<LooseRecord>;
  verify(id: string, edge: string): Promise<LooseRecord>;
  notes(id: string): Promise<ObjectNote[]>;
  saveNote(id: string, note: ObjectNote): Promise<ObjectNote>;
  deleteNote(id: string, note: string): Promise<void>;
  impact(id: string, node: string): Promise<LooseRecord>;
}

export const datamapRows = {
  graph: row('datamap_graph', ['id', 'refresh'], { defaults: { refresh: false }, retried: true }),
  columns: row('datamap_columns', ['id', 'node'], kRetried),
  sample: row('datamap_sample', ['id', 'node'], kRetried),
  verify: row('datamap_verify', ['id', 'edge']),
  notes: row('datamap_notes', ['id']),
  saveNote: row('datamap_note_save', ['id', 'note']),
  deleteNote: row('datamap_note_delete', ['id', 'note']),
  impact: row('datamap_impact', ['id', 'node'], kRetried),
} satisfies RowsFor<DatamapApi>;

export interface DataLinksApi {
  touches(id: string, node: string): Promise<LooseRecord>;
  paths(id: string, from: string, to: string, k?: number, includeAssumed?: boolean): Promise<LooseRecord>;
  whyDuplicates(id: string, sql: string): Promise<LooseRecord>;
  measure(id: string, edge: string): Promise<LooseRecord>;
  promotionDraft(id: string, edge: string): Promise<string>;
  orphansSql(id: string, edge: string): Promise<string>;
  follow(id: string, start: FollowStart, options: FollowOptions): Promise<LooseRecord>;
  vfks(id: string): Promise<VirtualFk[]>;
  saveVfk(id: string, vfk: VirtualFk): Promise<VirtualFk>;
  deleteVfk(id: string, vfk: string): Promise<void>;
  vfkReferencing(id: string, table: TableInfo, row: LooseRecord): Promise<Rows>;
}

export const dataLinksRows = {
  touches: row('datamap_touches', ['id', 'node'], kRetried),
  paths: row('datamap_paths', ['id', 'from', 'to', 'k', 'includeAssumed'], {
    defaults: { k: 3, includeAssumed: false },
    retried: true,
  }),
  whyDuplicates: row('datamap_why_duplicates', ['id', 'sql'], kRetried),
  measure: row('datamap_measure', ['id', 'edge'], kRetried),
  promotionDraft: row('datamap_promotion_draft', ['id', 'edge']),
  orphansSql: row('datamap_orphans_sql', ['id', 'edge']),
  follow: row('datamap_follow', ['id', 'start', 'options'], kRetried),
  vfks: row('datamap_vfks', ['id'], kRetried),
  saveVfk: row('datamap_vfk_save', ['id', 'vfk']),
  deleteVfk: row('datamap_vfk_delete', ['id', 'vfk']),
  vfkReferencing: row('datamap_vfk_referencing', ['id', 'table', 'row']),
} satisfies RowsFor<DataLinksApi>;

export interface SubjectApi {
  piiScan(id: string, tables?: string[] | null): Promise<Rows>;
  subject(id: string, start: FollowStart): Promise<LooseRecord>;
  deletionPlan(id: string, start: FollowStart): Promise<string>;
}

export const subjectRows = {
  piiScan: row('datamap_pii_scan', ['id', 'tables'], kRetried),
  subject: row('datamap_subject', ['id', 'start'], kRetried),
  deletionPlan: row('datamap_deletion_plan', ['id', 'start'], kRetried),
} satisfies RowsFor<SubjectApi>;

export interface DomainsApi {
  domains(id: string): Promise<Domain[]>;
  saveDomain(id: string, domain: Domain): Promise<Domain>;
  deleteDomain(id: string, domain: string): Promise<void>;
  suggestDomains(id: string): Promise<Domain[]>;
  contracts(id: string, domain?: string | null): Promise<Rows>;
}

export const domainsRows = {
  domains: row('datamap_domains', ['id']),
  saveDomain: row('datamap_domain_save', ['id', 'domain'], kRetried),
  deleteDomain: row('datamap_domain_delete', ['id', 'domain']),
  suggestDomains: row('datamap_domain_suggest', ['id'], kRetried),
  contracts: row('datamap_contracts', ['id', 'domain'], kRetried),
} satisfies RowsFor<DomainsApi>;
