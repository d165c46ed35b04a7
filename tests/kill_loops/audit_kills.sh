#!/usr/bin/env bash
# Kills an audit writer 100 times at random moments; after each kill the
# verification against the kept head must be ok or name the torn or unwritten
# record, and a record planted afterwards must still read as tampering.
# Not run by CI. Usage: tests/kill_loops/audit_kills.sh [build folder] [kills]
set -euo pipefail
build=${1:-build}
PELMAR_AUDIT_KILL_ROUNDS=${2:-100} "$build/src/audit/audit_tests" --gtest_filter='AuditCrash.*'
