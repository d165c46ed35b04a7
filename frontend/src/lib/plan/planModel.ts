// One tree model for every engine's plan output: PostgreSQL JSON, MySQL tree text,
// MariaDB JSON, SQL Server XML and plan rows, and SQLite's EXPLAIN QUERY PLAN rows.

export type PlanFormat = 'pgJson' | 'mysqlTree' | 'mariadbJson' | 'mssqlXml' | 'estimated';

export interface PlanNode {
  depth: number;
  label: string;
  op: string;
  relation?: string;
  index?: string;
  detail?: string;
  estRows?: number;
  /** Per loop. */
  actualRows?: number;
  loops?: number;
  cost?: number;
  timeMs?: number;
  /** Actual ÷ estimated rows. */
  ratio?: number;
  hot: boolean;
}

export interface PlanModel {
  format: PlanFormat;
  analyzed: boolean;
  nodes: PlanNode[];
  totalCost?: number;
  executionMs?: number;
  planningMs?: number;
  messages: string[];
}

/** An estimated reply: a rows page. */
export interface RowsPageLike {
  columns?: { name: string; dataType?: string | null }[];
  rows?: unknown[][];
  totalEstimate?: number | null;
  query?: string | null;
}

/** A measured reply from `explain_analyze`. */
export interface MeasuredReply {
  format?: string;
  plan?: unknown;
  messages?: unknown[];
  query?: string | null;
  elapsedMs?: number;
  onTabSession?: boolean;
}

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function num(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined;
  if (typeof value === 'string' && value.trim() !== '') {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : undefined;
  }
  return undefined;
}

function str(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function withoutUndefined<T extends object>(value: T): T {
  for (const key of Object.keys(value) as (keyof T)[]) if (value[key] === undefined) delete value[key];
  return value;
}

// ---- PostgreSQL JSON ----

function parseJsonValue(value: unknown): unknown {
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch {
    return undefined;
  }
}

function pgNodes(plan: Json, depth: number, into: PlanNode[]): void {
  const op = str(plan['Node Type']) ?? '?';
  let label = op;
  if (str(plan['Index Name'])) label += ` using ${plan['Index Name']}`;
  if (str(plan['Relation Name'])) label += ` on ${plan['Relation Name']}`;
  const details = [
    str(plan['Join Type']) && `${plan['Join Type']} join`,
    str(plan['Index Cond']) && `cond: ${plan['Index Cond']}`,
    str(plan['Hash Cond']) && `hash: ${plan['Hash Cond']}`,
    str(plan['Filter']) && `filter: ${plan['Filter']}`,
    plan['Rows Removed by Filter'] !== undefined && `removed by filter: ${plan['Rows Removed by Filter']}`,
  ].filter((item): item is string => typeof item === 'string');
  const loops = num(plan['Actual Loops']);
  const total = num(plan['Actual Total Time']);
  into.push(
    withoutUndefined<PlanNode>({
      depth,
      label,
      op,
      relation: str(plan['Relation Name']),
      index: str(plan['Index Name']),
      detail: details.length > 0 ? details.join(' · ') : undefined,
      estRows: num(plan['Plan Rows']),
      actualRows: num(plan['Actual Rows']),
      loops,
      cost: num(plan['Total Cost']),
      timeMs: total === undefined ? undefined : total * (loops ?? 1),
      hot: false,
    }),
  );
  const children = plan['Plans'];
  if (Array.isArray(children)) for (const child of children) if (isObject(child)) pgNodes(child, depth + 1, into);
}

export function parsePgJson(value: unknown): PlanModel | null {
  let parsed = parseJsonValue(value);
  if (Array.isArray(parsed)) parsed = parsed[0];
  if (!isObject(parsed) || !isObject(parsed['Plan'])) return null;
  const nodes: PlanNode[] = [];
  pgNodes(parsed['Plan'], 0, nodes);
  return withFlags(
    withoutUndefined<PlanModel>({
      format: 'pgJson',
      analyzed: nodes.some((node) => node.actualRows !== undefined),
      nodes,
      totalCost: num(parsed['Plan']['Total Cost']),
      executionMs: num(parsed['Execution Time']),
      planningMs: num(parsed['Planning Time']),
      messages: [],
    }),
  );
}

// ---- MySQL tree text ----

export function parseMysqlTree(text: string): PlanModel | null {
  const nodes: PlanNode[] = [];
  for (const line of text.split('\n')) {
    const trimmed = line.trim();
    if (!trimmed.startsWith('->')) continue;
    const indent = line.length - line.trimStart().length;
    const body = trimmed.slice(2).trim();
    const cut = [' (cost=', ' (actual', ' (rows=']
      .map((marker) => body.indexOf(marker))
      .filter((at) => at >= 0)
      .reduce((least, at) => Math.min(least, at), body.length);
    const label = body.slice(0, cut).trimEnd();
    const stats = body.slice(cut);
    const estimate = /\(cost=[\d.e+-]+\s+rows=([\d.e+-]+)\)|\(rows=([\d.e+-]+)\)/.exec(stats);
    const actual = /\(actual time=([\d.e+-]+)\.\.([\d.e+-]+) rows=([\d.e+-]+) loops=(\d+)\)/.exec(stats);
    const cost = /\(cost=([\d.e+-]+)/.exec(stats);
    const colon = label.indexOf(': ');
    const head = colon >= 0 ? label.slice(0, colon) : label;
    const loops = actual ? num(actual[4]) : undefined;
    nodes.push(
      withoutUndefined<PlanNode>({
        depth: Math.floor(indent / 4),
        label,
        op: head.replace(/ (?:on|using) .*$/, ''),
        relation: / on (\S+)/.exec(head)?.[1],
        index: / using (\S+)/.exec(head)?.[1],
        detail: colon >= 0 ? label.slice(colon + 2) : undefined,
        estRows: estimate ? num(estimate[1] ?? estimate[2]) : undefined,
        actualRows: actual ? num(actual[3]) : undefined,
        loops,
        cost: cost ? num(cost[1]) : undefined,
        timeMs: actual ? (num(actual[2]) ?? 0) * (loops ?? 1) : undefined,
        hot: false,
      }),
    );
  }
  if (nodes.length === 0) return null;
  const depths = Math.min(...nodes.map((node) => node.depth));
  for (const node of nodes) node.depth -= depths;
  return withFlags(
    withoutUndefined<PlanModel>({
      format: 'mysqlTree',
      analyzed: nodes.some((node) => node.actualRows !== undefined),
      nodes,
      totalCost: nodes[0]?.cost,
      executionMs: nodes[0]?.timeMs,
      messages: [],
    }),
  );
}

// ---- MariaDB JSON ----

function mariadbWalk(value: unknown, depth: number, into: PlanNode[]): void {
  if (Array.isArray(value)) {
    for (const item of value) mariadbWalk(item, depth, into);
    return;
  }
  if (!isObject(value)) return;
  if (isObject(value['table'])) {
    const table = value['table'];
    const access = str(table['access_type']);
    const key = str(table['key']);
    const name = str(table['table_name']) ?? '?';
    into.push(
      withoutUndefined<PlanNode>({
        depth,
        label: `${access ?? 'access'} on ${name}${key ? ` using ${key}` : ''}`,
        op: access ?? 'table',
        relation: str(table['table_name']),
        index: key,
        detail: str(table['attached_condition']) ? `filter: ${table['attached_condition']}` : undefined,
        estRows: num(table['rows']),
        actualRows: num(table['r_rows']),
        loops: num(table['r_loops']),
        timeMs: num(table['r_total_time_ms']),
        hot: false,
      }),
    );
  }
  for (const [member, inner] of Object.entries(value)) {
    if (typeof inner === 'object' && inner !== null)
      mariadbWalk(inner, member === 'nested_loop' ? depth : depth + 1, into);
  }
}

export function parseMariadbJson(value: unknown): PlanModel | null {
  const parsed = parseJsonValue(value);
  if (!isObject(parsed) || !isObject(parsed['query_block'])) return null;
  const nodes: PlanNode[] = [];
  mariadbWalk(parsed['query_block'], 0, nodes);
  return withFlags(
    withoutUndefined<PlanModel>({
      format: 'mariadbJson',
      analyzed: true,
      nodes,
      executionMs: num(parsed['query_block']['r_total_time_ms']),
      messages: [],
    }),
  );
}

// ---- SQL Server XML ----

function directChildren(element: Element, name: string): Element[] {
  return [...element.children].filter((child) => child.localName === name);
}

// Descendants named `name` that are not inside a nested RelOp.
function ownDescendants(element: Element, name: string): Element[] {
  const found: Element[] = [];
  const walk = (parent: Element) => {
    for (const child of parent.children) {
      if (child.localName === 'RelOp') continue;
      if (child.localName === name) found.push(child);
      walk(child);
    }
  };
  walk(element);
  return found;
}

function unbracket(name: string | null | undefined): string | undefined {
  return name ? name.replace(/^\[|\]$/g, '') : undefined;
}

function mssqlNode(relOp: Element, depth: number, into: PlanNode[]): void {
  const op = relOp.getAttribute('PhysicalOp') ?? '?';
  const logical = relOp.getAttribute('LogicalOp') ?? undefined;
  let rows: number | undefined;
  let executions: number | undefined;
  let elapsed: number | undefined;
  for (const info of directChildren(relOp, 'RunTimeInformation')) {
    for (const thread of directChildren(info, 'RunTimeCountersPerThread')) {
      const threadRows = num(thread.getAttribute('ActualRows'));
      if (threadRows !== undefined) rows = (rows ?? 0) + threadRows;
      const threadExecutions = num(thread.getAttribute('ActualExecutions'));
      if (threadExecutions !== undefined) executions = Math.max(executions ?? 0, threadExecutions);
      const threadElapsed = num(thread.getAttribute('ActualElapsedms'));
      if (threadElapsed !== undefined) elapsed = Math.max(elapsed ?? 0, threadElapsed);
    }
  }
  const object = ownDescendants(relOp, 'Object')[0];
  const table = unbracket(object?.getAttribute('Table'));
  const index = unbracket(object?.getAttribute('Index'));
  into.push(
    withoutUndefined<PlanNode>({
      depth,
      label: `${op}${index ? ` using ${index}` : ''}${table ? ` on ${table}` : ''}`,
      op,
      relation: table,
      index,
      detail: logical && logical !== op ? logical : undefined,
      estRows: num(relOp.getAttribute('EstimateRows')),
      actualRows: rows === undefined ? undefined : rows / Math.max(executions ?? 0, 1),
      loops: executions,
      cost: num(relOp.getAttribute('EstimatedTotalSubtreeCost')),
      timeMs: elapsed,
      hot: false,
    }),
  );
  const nested: Element[] = [];
  const collect = (parent: Element) => {
    for (const child of parent.children) {
      if (child.localName === 'RelOp') nested.push(child);
      else collect(child);
    }
  };
  collect(relOp);
  for (const child of nested) mssqlNode(child, depth + 1, into);
}

export function parseMssqlXml(text: string): PlanModel | null {
  if (typeof DOMParser === 'undefined') return null;
  const document = new DOMParser().parseFromString(text, 'application/xml');
  if (document.getElementsByTagName('parsererror').length > 0) return null;
  const nodes: PlanNode[] = [];
  const roots: Element[] = [];
  const collect = (parent: Element) => {
    for (const child of parent.children) {
      if (child.localName === 'RelOp') roots.push(child);
      else collect(child);
    }
  };
  if (document.documentElement) collect(document.documentElement);
  for (const root of roots) mssqlNode(root, 0, nodes);
  return withFlags(
    withoutUndefined<PlanModel>({
      format: 'mssqlXml',
      analyzed: nodes.some((node) => node.actualRows !== undefined),
      nodes,
      totalCost: nodes[0]?.cost,
      messages: [],
    }),
  );
}

// ---- estimated plan rows (SQL Server, SQLite) ----

function columnIndex(reply: RowsPageLike, name: string): number {
  return (reply.columns ?? []).findIndex((column) => String(column.name).toLowerCase() === name.toLowerCase());
}

interface RowNode {
  id: number;
  parent: number;
  row: unknown[];
}

function walkRows(rows: RowNode[], roots: RowNode[], visit: (row: RowNode, depth: number) => void): void {
  const children = new Map<number, RowNode[]>();
  for (const row of rows) children.set(row.parent, [...(children.get(row.parent) ?? []), row]);
  const seen = new Set<RowNode>();
  const walk = (row: RowNode, depth: number) => {
    if (seen.has(row)) return;
    seen.add(row);
    visit(row, depth);
    for (const child of children.get(row.id) ?? []) walk(child, depth + 1);
  };
  for (const root of roots) walk(root, 0);
}

function estimatedModel(nodes: PlanNode[]): PlanModel {
  return withoutUndefined<PlanModel>({
    format: 'estimated',
    analyzed: false,
    nodes,
    totalCost: nodes[0]?.cost,
    messages: [],
  });
}

function opOfLabel(label: string): string {
  const cut = [' on ', ' using '].map((marker) => label.indexOf(marker)).filter((at) => at >= 0);
  return cut.length > 0 ? label.slice(0, Math.min(...cut)) : label;
}

export function parseMssqlRows(reply: RowsPageLike): PlanModel | null {
  const idAt = columnIndex(reply, 'NodeId');
  const parentAt = columnIndex(reply, 'Parent');
  if (idAt < 0 || parentAt < 0) return null;
  const opAt =
    columnIndex(reply, 'PhysicalOp') >= 0 ? columnIndex(reply, 'PhysicalOp') : columnIndex(reply, 'StmtText');
  const costAt = columnIndex(reply, 'TotalSubtreeCost');
  const argumentAt = columnIndex(reply, 'Argument');
  const rowsAt = columnIndex(reply, 'EstimateRows');
  const rows: RowNode[] = [];
  for (const row of reply.rows ?? []) {
    const id = num(row[idAt]);
    if (id !== undefined) rows.push({ id, parent: num(row[parentAt]) ?? -1, row });
  }
  const ids = new Set(rows.map((row) => row.id));
  const roots = rows.filter((row) => !ids.has(row.parent));
  const nodes: PlanNode[] = [];
  const costs: number[] = [];
  const childCost = new Map<number, number>();
  for (const row of rows) {
    const cost = num(row.row[costAt]) ?? 0;
    childCost.set(row.parent, (childCost.get(row.parent) ?? 0) + cost);
  }
  walkRows(rows, roots, (row, depth) => {
    const label = String(row.row[opAt] ?? '').trim() || '?';
    const cost = num(row.row[costAt]);
    costs.push(Math.max(0, (cost ?? 0) - (childCost.get(row.id) ?? 0)));
    nodes.push(
      withoutUndefined<PlanNode>({
        depth,
        label,
        op: opOfLabel(label),
        detail: str(row.row[argumentAt]),
        estRows: num(row.row[rowsAt]),
        cost,
        hot: false,
      }),
    );
  });
  const largestRoot = Math.max(0, ...roots.map((root) => num(root.row[costAt]) ?? 0));
  nodes.forEach((node, index) => {
    const own = costs[index] ?? 0;
    node.hot = /table scan|index scan/i.test(node.op) || (largestRoot > 0 && own >= 0.3 * largestRoot);
  });
  return nodes.length > 0 ? estimatedModel(nodes) : null;
}

export function parseSqliteRows(reply: RowsPageLike): PlanModel | null {
  const detailAt = columnIndex(reply, 'detail');
  const parentAt = columnIndex(reply, 'parent');
  if (detailAt < 0 || parentAt < 0) return null;
  const idAt = columnIndex(reply, 'id');
  const rows: RowNode[] = (reply.rows ?? []).map((row, index) => ({
    id: idAt >= 0 ? (num(row[idAt]) ?? index) : index,
    parent: num(row[parentAt]) ?? 0,
    row,
  }));
  const sorted = [...rows].sort((left, right) => left.id - right.id);
  const ids = new Set(rows.map((row) => row.id));
  const roots = sorted.filter((row) => row.parent === 0 || !ids.has(row.parent));
  const nodes: PlanNode[] = [];
  walkRows(sorted, roots, (row, depth) => {
    const label = String(row.row[detailAt] ?? '');
    nodes.push({ depth, label, op: opOfLabel(label), hot: /^scan /i.test(label) });
  });
  return nodes.length > 0 ? estimatedModel(nodes) : null;
}

// ---- attention flags ----

const kScanOps = ['seq scan', 'table scan', 'full scan', 'clustered index scan', 'index scan'];

export function isOffByTenfold(node: PlanNode): boolean {
  return node.ratio !== undefined && (node.ratio >= 10 || node.ratio <= 0.1);
}

function isScan(op: string): boolean {
  const lower = op.toLowerCase();
  if (lower.includes('index only') || lower.includes('seek')) return false;
  return kScanOps.some((scan) => lower.includes(scan)) || lower.startsWith('scan ');
}

/** Ratios and hot steps of a parsed (not "estimated") model. */
export function withFlags(model: PlanModel): PlanModel {
  const largest = Math.max(0, ...model.nodes.map((node) => node.timeMs ?? 0));
  const timed = model.nodes.some((node) => node.timeMs !== undefined);
  model.nodes.forEach((node, index) => {
    if (node.actualRows !== undefined && node.estRows !== undefined) {
      node.ratio = node.actualRows / Math.max(node.estRows, 1);
    }
    const op = node.op.toLowerCase();
    const slowScan = timed && index > 0 && (node.timeMs ?? 0) >= largest / 2 && largest > 0 && isScan(node.op);
    node.hot = isOffByTenfold(node) || /seq scan|table scan|full scan/.test(op) || slowScan;
  });
  return model;
}

// ---- parsing replies ----

/** The model of an `explain_query` reply, or null when no reader knows it (the rows are then shown raw). */
export function parseEstimated(reply: RowsPageLike): PlanModel | null {
  const columns = reply.columns ?? [];
  const rows = reply.rows ?? [];
  if (columns.length === 1 && rows.length > 0) {
    const first = rows[0]?.[0];
    const pg = parsePgJson(first);
    if (pg) return pg;
    const tree = parseMysqlTree(rows.map((row) => String(row[0] ?? '')).join('\n'));
    if (tree) return tree;
  }
  return parseMssqlRows(reply) ?? parseSqliteRows(reply);
}

export function parseMeasured(reply: MeasuredReply): PlanModel | null {
  const plan = reply.plan;
  const text = typeof plan === 'string' ? plan : JSON.stringify(plan ?? null);
  let model: PlanModel | null;
  if (reply.format === 'pgJson') model = parsePgJson(plan);
  else if (reply.format === 'mysqlTree') model = parseMysqlTree(text);
  else if (reply.format === 'mariadbJson') model = parseMariadbJson(plan);
  else model = parseMssqlXml(text);
  if (model) model.messages = (reply.messages ?? []).map((message) => String(message));
  return model;
}

// ---- texts ----

function ratioNumber(value: number): string {
  if (value >= 100) return String(Math.round(value));
  if (value >= 10) return value.toFixed(0);
  return value.toFixed(1);
}

/** "×15", "÷10", "≈", or "" for an unknown ratio. */
export function ratioText(ratio: number | undefined): string {
  if (ratio === undefined || !Number.isFinite(ratio)) return '';
  if (ratio >= 1) return ratio >= 1.5 ? `×${ratioNumber(ratio)}` : '≈';
  const inverse = ratio > 0 ? 1 / ratio : Infinity;
  return inverse >= 1.5 ? `÷${Number.isFinite(inverse) ? ratioNumber(inverse) : '∞'}` : '≈';
}

export function durationText(ms: number): string {
  if (ms < 1) return `${ms.toFixed(2)} ms`;
  if (ms < 10) return `${ms.toFixed(1)} ms`;
  if (ms < 1000) return `${ms.toFixed(0)} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)} s`;
  return `${(ms / 60_000).toFixed(1)} min`;
}
