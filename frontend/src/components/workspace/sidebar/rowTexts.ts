// The hover texts and icons of the sidebar's rows: a table's kind and the server's figures, a partition's bound, a
// code object's signature.
import type { PartitionInfo, TableInfo } from '../../../bridge/types';
import { tableLabel, type CodeObject } from '../../../lib/schemaTree';
import { formatBytes } from '../../connections/databaseSizes';

const kKindWords: Readonly<Record<string, string>> = {
  view: 'view',
  materializedView: 'materialized view',
  partitionedTable: 'partitioned table',
  foreignTable: 'foreign table',
};

export const kObjectIcons: Readonly<Record<string, string>> = {
  function: 'fn',
  procedure: 'play',
  trigger: 'sparkle',
  type: 'code',
};

export function counted(count: number, one: string, many: string): string {
  return `${count.toLocaleString('en-US')} ${count === 1 ? one : many}`;
}

interface Figures {
  rowEstimate?: unknown;
  sizeBytes?: unknown;
  partitions?: unknown;
}

// The server's figures, each only when it gave one: partitions, row estimate, size.
function figureTexts(figures: Figures): string[] {
  const texts: string[] = [];
  if (typeof figures.partitions === 'number') texts.push(counted(figures.partitions, 'partition', 'partitions'));
  if (typeof figures.rowEstimate === 'number') texts.push(`~${counted(figures.rowEstimate, 'row', 'rows')}`);
  if (typeof figures.sizeBytes === 'number') texts.push(formatBytes(figures.sizeBytes));
  return texts;
}

export function tableTooltip(table: TableInfo, figures: Figures): string {
  const parts = [tableLabel(table)];
  const kindWord = table.kind ? kKindWords[table.kind] : undefined;
  if (kindWord) parts.push(kindWord);
  parts.push(...figureTexts(figures));
  return parts.join(' · ');
}

export function partitionTooltip(partition: PartitionInfo): string {
  const parts = [tableLabel(partition)];
  if (partition.bound) parts.push(partition.bound);
  parts.push(...figureTexts(partition));
  return parts.join(' · ');
}

export function objectTooltip(object: CodeObject): string {
  const name = object.schema ? `${object.schema}.${object.name}` : object.name;
  if (!object.signature) return name;
  if (object.kind === 'trigger') return `${name} on ${object.signature}`;
  if (object.kind === 'type') return `${name} · ${object.signature}`;
  return `${name}(${object.signature})`;
}
