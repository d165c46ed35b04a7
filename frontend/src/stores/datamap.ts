// The data map of each connection as the page keeps it: the graph, loaded on demand, and the team's object notes.

import { defineStore } from 'pinia';
import { markRaw, reactive } from 'vue';
import { datamapApi, errorText } from '../bridge/commands';
import type { LooseRecord } from '../bridge/types';
import { useToastStore } from './toast';

export interface ObjectNote {
  id: string;
  node: string;
  text: string;
  createdAt: string;
  updatedAt: string;
}

export interface GraphNode {
  id: string;
  kind: string;
  schema: string | null;
  name: string;
  column?: string | null;
}

export interface GraphEvidence {
  kind: string;
  fromColumns?: string[];
  toColumns?: string[];
}

export interface GraphEdge {
  id: string;
  from: string;
  to: string;
  evidence: GraphEvidence[];
}

export interface DataMapGraph {
  nodes: GraphNode[];
  edges: GraphEdge[];
  columns: Record<string, string[]>;
}

export interface GraphEntry {
  graph: DataMapGraph | null;
  graphError: string | null;
  loadingGraph: boolean;
}

export const kTableKinds: ReadonlySet<string> = new Set(['table', 'view', 'materialized_view']);

function asGraph(record: LooseRecord): DataMapGraph {
  return {
    nodes: (record.nodes as GraphNode[] | undefined) ?? [],
    edges: (record.edges as GraphEdge[] | undefined) ?? [],
    columns: (record.columns as Record<string, string[]> | undefined) ?? {},
  };
}

export const useDatamapStore = defineStore('datamap', () => {
  const graphs = reactive<Record<string, GraphEntry>>({});
  const notes = reactive<Record<string, ObjectNote[]>>({});

  function of(connId: string): GraphEntry {
    graphs[connId] ??= { graph: null, graphError: null, loadingGraph: false };
    return graphs[connId];
  }

  async function loadGraph(connId: string, refresh = false): Promise<DataMapGraph | null> {
    const entry = of(connId);
    entry.loadingGraph = true;
    try {
      // Replaced whole, never changed in place: thousands of nodes need no deep watching.
      entry.graph = markRaw(asGraph(await datamapApi.graph(connId, refresh)));
      entry.graphError = null;
    } catch (error) {
      entry.graphError = errorText(error);
    } finally {
      entry.loadingGraph = false;
    }
    return entry.graph;
  }

  async function loadNotes(connId: string): Promise<void> {
    try {
      notes[connId] = (await datamapApi.notes(connId)) as unknown as ObjectNote[];
    } catch {
      notes[connId] ??= [];
    }
  }

  async function saveNote(connId: string, note: ObjectNote): Promise<boolean> {
    try {
      await datamapApi.saveNote(connId, note as unknown as LooseRecord);
    } catch (error) {
      useToastStore().error(errorText(error));
      return false;
    }
    await loadNotes(connId);
    return true;
  }

  async function deleteNote(connId: string, noteId: string): Promise<void> {
    try {
      await datamapApi.deleteNote(connId, noteId);
    } catch (error) {
      useToastStore().error(errorText(error));
      return;
    }
    await loadNotes(connId);
  }

  return { graphs, notes, of, loadGraph, loadNotes, saveNote, deleteNote };
});
