// Roles: the functions the page calls and the rows they are derived from.

import type { RowsFor } from '../commandRows';
import type { LooseRecord, RolesScriptRequest, TableInfo } from '../types';
import { row } from './rows';
import type { Rows } from './rows';

export interface RolesApi {
  rolesObjectGrants(id: string, table: TableInfo): Promise<LooseRecord>;
  rolesPrincipalGrants(id: string, principal: string): Promise<LooseRecord>;
  rolesPrincipals(id: string): Promise<Rows>;
  rolesScript(id: string, request: RolesScriptRequest): Promise<string>;
}

export const rolesRows = {
  rolesObjectGrants: row('roles_object_grants', ['id', 'table']),
  rolesPrincipalGrants: row('roles_principal_grants', ['id', 'principal']),
  rolesPrincipals: row('roles_principals', ['id']),
  rolesScript: row('roles_script', ['id', 'request']),
} satisfies RowsFor<RolesApi>;
