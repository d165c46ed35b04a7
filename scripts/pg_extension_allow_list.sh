#!/usr/bin/env bash
# Writes src/gate/readonly/pg_extension_allow_list.inc, the extensions' routines a read-only path may call on PostgreSQL,
# from the pass src/gate/readonly/pg_extension_pass.sql run on a PostgreSQL 15 server in a scratch database where every
# reviewed extension is installed, and prints every routine left off the list with why. The psql connection comes
# from the usual PG* variables; under tests/services/run_with_services.sh:
#   tests/services/run_with_services.sh bash -c 'PGHOST=$PELMAR_PG_HOST PGPORT=$PELMAR_PG_PORT PGUSER=postgres \
#     PGPASSWORD=$PELMAR_PG_PASSWORD scripts/pg_extension_allow_list.sh'
# PELMAR_EXTENSION_LIST_OUT writes the list elsewhere: tests/mcp/reached_routines.test.mjs compares it with the file.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly ROOT PASS="$ROOT/src/gate/readonly/pg_extension_pass.sql"
readonly OUT="${PELMAR_EXTENSION_LIST_OUT:-$ROOT/src/gate/readonly/pg_extension_allow_list.inc}"
readonly EXTENSIONS="btree_gin btree_gist citext cube earthdistance fuzzystrmatch hstore hypopg intarray isn ltree
pg_stat_statements pg_trgm pgcrypto postgis seg tablefunc unaccent uuid-ossp xml2"
readonly SCRATCH="pelmar_extension_pass_$$"

admin=(psql -qAtX -v ON_ERROR_STOP=1 -d "${PGDATABASE:-postgres}")
version=$("${admin[@]}" -c 'SHOW server_version_num')
if [ "${version:0:2}" != 15 ]; then
  echo "pg_extension_allow_list: the list is made on PostgreSQL 15 (this server is $version)" >&2
  exit 1
fi
"${admin[@]}" -c "CREATE DATABASE $SCRATCH"
trap '"${admin[@]}" -c "DROP DATABASE IF EXISTS $SCRATCH" >/dev/null' EXIT
for extension in $EXTENSIONS; do
  psql -qAtX -v ON_ERROR_STOP=1 -d "$SCRATCH" -c "CREATE EXTENSION IF NOT EXISTS \"$extension\" CASCADE" >/dev/null
done
judged=$(psql -qAtX -F '|' -v ON_ERROR_STOP=1 -d "$SCRATCH" -f "$PASS")
if grep -q '|unjudged|' <<<"$judged"; then
  echo "pg_extension_allow_list: these routines need a row in the pass's looked_at first:" >&2
  grep '|unjudged|' <<<"$judged" >&2
  exit 1
fi
{
  echo "// Written by scripts/pg_extension_allow_list.sh from pg_extension_pass.sql on PostgreSQL 15: do not edit."
  grep -E '\|(allowed|reads)\|' <<<"$judged" | cut -d'|' -f1-3 |
    sed -E 's/^(.*)\|allowed$/{"\1", true},/; s/^(.*)\|reads$/{"\1", false},/'
} >"$OUT"
grep -v '|allowed|' <<<"$judged" | sed 's/|/: /; s/|/ /; s/|/, /'
