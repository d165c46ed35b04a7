// The Roles view's rules that need no window: which grant rows answer a question, grouped by principal, the
// answer line, and the order of principals.

export interface Principal {
  name: string;
  kind: string;
  canLogin: boolean;
  superuser: boolean;
  memberOf: string[];
  attributes: string[];
}

export interface GrantRow {
  principal: string;
  privilege: string;
  via: string;
  denied: boolean;
}

export const kQuestions: readonly { value: string; label: string; privileges: readonly string[] | null }[] = [
  {
    value: 'write',
    label: 'write to (insert, update, delete)',
    privileges: ['INSERT', 'UPDATE', 'DELETE', 'TRUNCATE'],
  },
  { value: 'SELECT', label: 'read', privileges: ['SELECT'] },
  { value: 'INSERT', label: 'insert into', privileges: ['INSERT'] },
  { value: 'UPDATE', label: 'update', privileges: ['UPDATE'] },
  { value: 'DELETE', label: 'delete from', privileges: ['DELETE'] },
  { value: 'any', label: 'do anything with', privileges: null },
];

export const kScriptPrivileges: Readonly<Record<string, readonly string[]>> = {
  postgres: ['SELECT', 'INSERT', 'UPDATE', 'DELETE', 'TRUNCATE', 'REFERENCES', 'TRIGGER'],
  mysql: ['SELECT', 'INSERT', 'UPDATE', 'DELETE', 'REFERENCES', 'TRIGGER', 'ALTER', 'INDEX', 'DROP'],
  mssql: ['SELECT', 'INSERT', 'UPDATE', 'DELETE', 'REFERENCES', 'ALTER', 'CONTROL'],
};

export interface GrantGroup {
  principal: string;
  rows: { privilege: string; via: string; denied: boolean }[];
  denied: boolean;
}

export function groupGrants(
  rows: readonly GrantRow[],
  question: string,
  principals: readonly Principal[],
  hideBuiltin: boolean,
): GrantGroup[] {
  const counted = kQuestions.find((entry) => entry.value === question)?.privileges ?? null;
  const builtin = new Set(principals.filter((p) => p.kind === 'builtin').map((p) => p.name));
  const groups = new Map<string, GrantGroup>();
  for (const row of rows) {
    if (counted !== null && !counted.includes(row.privilege.toUpperCase())) continue;
    if (hideBuiltin && builtin.has(row.principal)) continue;
    const group = groups.get(row.principal) ?? { principal: row.principal, rows: [], denied: true };
    group.rows.push({ privilege: row.privilege, via: row.via, denied: row.denied });
    group.denied = group.denied && row.denied;
    groups.set(row.principal, group);
  }
  return [...groups.values()].sort(
    (a, b) => Number(a.denied) - Number(b.denied) || a.principal.localeCompare(b.principal),
  );
}

export function answerLine(groups: readonly GrantGroup[], questionLabel: string, table: string): string {
  const n = groups.filter((group) => !group.denied).length;
  if (n === 0) return `Nobody this connection can see can ${questionLabel} ${table}.`;
  const plural = n === 1 ? '' : 's';
  return `${n} role${plural} or user${plural} can ${questionLabel} ${table}.`;
}

/** Those that can log in, then other roles, then built-in ones; each group by name. */
export function orderPrincipals(principals: readonly Principal[]): Principal[] {
  const rank = (p: Principal) => (p.kind === 'builtin' ? 2 : p.canLogin ? 0 : 1);
  return [...principals].sort((a, b) => rank(a) - rank(b) || a.name.localeCompare(b.name));
}

export function membersOf(principals: readonly Principal[], name: string): string[] {
  const lowered = name.toLowerCase();
  return principals
    .filter((p) => p.memberOf.some((role) => role.toLowerCase() === lowered))
    .map((p) => p.name)
    .sort((a, b) => a.localeCompare(b));
}
