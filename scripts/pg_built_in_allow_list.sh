#!/usr/bin/env bash
# Writes src/gate/readonly/pg_built_in_allow_list.inc, the built-ins a read-only path may call on PostgreSQL, from the
# pass src/gate/readonly/pg_built_in_pass.sql run on a PostgreSQL 15 server, and prints every built-in left off the list
# with why. The psql connection comes from the usual PG* variables; under tests/services/run_with_services.sh:
#   tests/services/run_with_services.sh bash -c 'PGHOST=$PELMAR_PG_HOST PGPORT=$PELMAR_PG_PORT PGUSER=postgres \
#     PGPASSWORD=$PELMAR_PG_PASSWORD scripts/pg_built_in_allow_list.sh'
# The services test ReadOnlyEffectsOnPostgres.TheBuiltInListIsThePassOverThisServer checks that the file is current.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly ROOT PASS="$ROOT/src/gate/readonly/pg_built_in_pass.sql" OUT="$ROOT/src/gate/readonly/pg_built_in_allow_list.inc"

version=$(psql -qAtX -d "${PGDATABASE:-postgres}" -c 'SHOW server_version_num')
if [ "${version:0:2}" != 15 ]; then
  echo "pg_built_in_allow_list: the list is made on PostgreSQL 15 (this server is $version)" >&2
  exit 1
fi
judged=$(psql -qAtX -F '|' -v ON_ERROR_STOP=1 -d "${PGDATABASE:-postgres}" -f "$PASS")
if grep -q '|unjudged|' <<<"$judged"; then
  echo "pg_built_in_allow_list: these built-ins need a row in the pass's looked_at first:" >&2
  grep '|unjudged|' <<<"$judged" >&2
  exit 1
fi
{
  echo "// Written by scripts/pg_built_in_allow_list.sh from pg_built_in_pass.sql on PostgreSQL 15: do not edit."
  grep '|allowed|' <<<"$judged" | cut -d'|' -f1 | sed 's/.*/"&",/'
} >"$OUT"
grep -v '|allowed|' <<<"$judged" | sed 's/|/: /; s/|/, /'
