// The engine display table and the environment colours, used wherever a
// connection is shown.

export interface EngineDisplay {
  badge: string;
  name: string;
  color: string;
  defaultPort: number | null;
}

// prettier-ignore
const kEngines: Readonly<Record<string, EngineDisplay>> = {
  postgres: { badge: 'Pg', name: 'PostgreSQL', color: '#336791', defaultPort: 5432 },
  mysql: { badge: 'My', name: 'MySQL', color: '#1f7a8c', defaultPort: 3306 },
  mssql: { badge: 'MS', name: 'SQL Server', color: '#b5362f', defaultPort: 1433 },
  sqlite: { badge: 'Li', name: 'SQLite', color: '#5a6478', defaultPort: null },
  redis: { badge: 'Rd', name: 'Redis', color: '#c9344a', defaultPort: 6379 },
};

/** In the order the connection form shows them. */
export const kEngineIds = ['postgres', 'mysql', 'mssql', 'sqlite', 'redis'] as const;

export function engineDisplay(engine: string): EngineDisplay {
  const known = kEngines[engine];
  if (known !== undefined) return known;
  const badge = engine.slice(0, 2);
  return { badge: badge.charAt(0).toUpperCase() + badge.slice(1), name: engine, color: '#5a6478', defaultPort: null };
}

export const kServerEngines: readonly string[] = ['mysql', 'postgres', 'mssql'];
export const kSqlEngines: readonly string[] = ['postgres', 'mysql', 'mssql', 'sqlite'];

export interface EnvColorRow {
  value: string;
  label: string;
  heading: string;
  color: string;
}

// Also the order of the launcher's groups.
// prettier-ignore
export const kEnvColors: readonly EnvColorRow[] = [
  { value: 'gray', label: 'Local', heading: 'Local', color: '#8b93a7' },
  { value: 'green', label: 'Dev', heading: 'Development', color: '#3ecf8e' },
  { value: 'amber', label: 'Staging', heading: 'Staging', color: '#f2b43b' },
  { value: 'red', label: 'Production', heading: 'Production', color: '#f0536a' },
  { value: 'blue', label: 'Other', heading: 'Other', color: '#5b8cf5' },
];

/** A colour outside the table counts as gray. */
export function envColor(value: string | null | undefined): EnvColorRow {
  return kEnvColors.find((row) => row.value === value) ?? (kEnvColors[0] as EnvColorRow);
}

/** "(s)" endings: the singular for exactly one. */
export function plural(count: number, singular: string, pluralForm = `${singular}s`): string {
  return `${count} ${count === 1 ? singular : pluralForm}`;
}
