-- The pass over the server's own functions that makes the list of built-ins a
-- read-only path may call (pg_built_in_allow_list.inc, written from this by
-- scripts/pg_built_in_allow_list.sh; the services test runs it again and
-- compares). One row for each built-in name, in name order: its verdict and why.
--
-- A built-in needs a look of its own when it is VOLATILE, takes a relation
-- (regclass) or a cursor (refcursor), has an argument named for SQL text, or
-- turns a query, table, schema or database into XML; every such one must be
-- judged by a row of `looked_at` (a name, or a prefix ending in '*'), the
-- longest pattern deciding. One left unjudged is refused, and the test names
-- it. Every other built-in is IMMUTABLE or STABLE and takes none of those: it
-- computes from its arguments or reads the catalog or the transaction's
-- snapshot, and is listed. A name is listed only when every function of that
-- name is.
WITH looked_at(pattern, verdict, why) AS (
  VALUES
    -- Runs SQL that the plan doesn't show: text, a cursor, or the rows of relations it picks.
    ('query_to_*', 'refused', 'runs a query given as text'),
    ('cursor_to_*', 'refused', 'runs a cursor''s query'),
    ('table_to_*', 'refused', 'runs a query over the rows of the relation it is given, views included'),
    ('schema_to_*', 'refused', 'runs queries over every table and view of a schema'),
    ('database_to_*', 'refused', 'runs queries over every table and view of the database'),
    ('ts_stat', 'refused', 'runs a query given as text'),
    ('ts_rewrite', 'refused', 'runs a query given as text'),
    -- Acts outside the transaction, or leaves something behind that no rollback undoes.
    ('nextval', 'refused', 'advances a sequence, which no rollback undoes'),
    ('setval', 'refused', 'sets a sequence, which no rollback undoes'),
    ('setseed', 'refused', 'sets the session''s random seed, which outlasts the read'),
    ('lo_export', 'refused', 'writes a file on the server'),
    ('lo_import', 'refused', 'reads a server file into a new large object'),
    ('lo_creat', 'refused', 'creates a large object'),
    ('lo_create', 'refused', 'creates a large object'),
    ('lo_from_bytea', 'refused', 'creates a large object'),
    ('lo_put', 'refused', 'writes a large object'),
    ('lo_truncate', 'refused', 'writes a large object'),
    ('lo_truncate64', 'refused', 'writes a large object'),
    ('lo_unlink', 'refused', 'removes a large object'),
    ('lowrite', 'refused', 'writes a large object'),
    ('pg_advisory_lock', 'refused', 'takes a session lock, which outlasts the read'),
    ('pg_advisory_lock_shared', 'refused', 'takes a session lock, which outlasts the read'),
    ('pg_try_advisory_lock', 'refused', 'takes a session lock, which outlasts the read'),
    ('pg_try_advisory_lock_shared', 'refused', 'takes a session lock, which outlasts the read'),
    ('pg_advisory_unlock*', 'refused', 'releases session locks taken outside the read'),
    ('pg_backup_*', 'refused', 'starts or stops a backup'),
    ('pg_cancel_backend', 'refused', 'cancels another session''s statement'),
    ('pg_terminate_backend', 'refused', 'ends another session'),
    ('pg_copy_*', 'refused', 'creates a replication slot'),
    ('pg_create_*', 'refused', 'creates a replication slot or restore point'),
    ('pg_drop_replication_slot', 'refused', 'drops a replication slot'),
    ('pg_replication_slot_advance', 'refused', 'moves a replication slot'),
    ('pg_logical_emit_message', 'refused', 'writes into the write-ahead log'),
    ('pg_logical_slot_*', 'refused', 'reads or consumes a replication slot''s changes'),
    ('pg_replication_origin_advance', 'refused', 'moves a replication origin'),
    ('pg_replication_origin_create', 'refused', 'creates a replication origin'),
    ('pg_replication_origin_drop', 'refused', 'drops a replication origin'),
    ('pg_replication_origin_session_reset', 'refused', 'changes the session''s replication origin'),
    ('pg_replication_origin_session_setup', 'refused', 'changes the session''s replication origin'),
    ('pg_replication_origin_xact_reset', 'refused', 'changes the replication origin of commits'),
    ('pg_replication_origin_xact_setup', 'refused', 'changes the replication origin of commits'),
    ('pg_promote', 'refused', 'promotes a standby'),
    ('pg_reload_conf', 'refused', 'reloads the server''s configuration'),
    ('pg_rotate_logfile*', 'refused', 'rotates the server''s log'),
    ('pg_switch_wal', 'refused', 'switches the write-ahead log file'),
    ('pg_wal_replay_pause', 'refused', 'pauses recovery'),
    ('pg_wal_replay_resume', 'refused', 'resumes recovery'),
    ('pg_log_backend_memory_contexts', 'refused', 'writes into the server''s log'),
    ('pg_stat_reset*', 'refused', 'resets statistics'),
    ('pg_stat_force_next_flush', 'refused', 'changes when the session''s statistics are written'),
    ('pg_import_system_collations', 'refused', 'creates collations'),
    ('pg_extension_config_dump', 'refused', 'changes an extension''s catalog entry'),
    ('pg_nextoid', 'refused', 'takes an object id'),
    ('pg_current_xact_id', 'refused', 'gives the transaction an id, which writes to the write-ahead log'),
    ('txid_current', 'refused', 'gives the transaction an id, which writes to the write-ahead log'),
    ('pg_stop_making_pinned_objects', 'refused', 'changes how the server counts its own objects'),
    ('binary_upgrade_*', 'refused', 'changes the server''s state for an upgrade'),
    ('brin_desummarize_range', 'refused', 'changes an index'),
    ('brin_summarize_*', 'refused', 'changes an index'),
    ('gin_clean_pending_list', 'refused', 'changes an index'),
    ('plpgsql_call_handler', 'refused', 'only the server calls it'),
    ('plpgsql_inline_handler', 'refused', 'runs a code block given as text'),
    ('plpgsql_validator', 'refused', 'only the server calls it'),
    -- Acts inside the transaction only.
    ('pg_advisory_xact_lock*', 'allowed', 'takes a lock that ends with the transaction'),
    ('pg_try_advisory_xact_lock*', 'allowed', 'takes a lock that ends with the transaction'),
    ('pg_notify', 'allowed', 'queues a notice sent only when the transaction commits'),
    ('set_config', 'allowed', 'changes a setting that the rollback restores'),
    ('pg_sleep*', 'allowed', 'waits, within the read''s time limit'),
    ('pg_export_snapshot', 'allowed', 'shares the transaction''s snapshot while it lasts'),
    ('pg_stat_clear_snapshot', 'allowed', 'drops the session''s cached statistics'),
    ('random', 'allowed', 'computes a value'),
    ('gen_random_uuid', 'allowed', 'computes a value'),
    ('clock_timestamp', 'allowed', 'reads the clock'),
    ('timeofday', 'allowed', 'reads the clock'),
    ('current_query', 'allowed', 'reads the session''s own statement'),
    ('currval', 'allowed', 'reads the session''s last sequence value'),
    ('lastval', 'allowed', 'reads the session''s last sequence value'),
    ('pg_sequence_last_value', 'allowed', 'reads a sequence'),
    ('currtid2', 'allowed', 'reads a row version'),
    ('lo_open', 'allowed', 'opens a large object for the transaction'),
    ('lo_close', 'allowed', 'closes a descriptor of the transaction'),
    ('loread', 'allowed', 'reads a large object'),
    ('lo_get', 'allowed', 'reads a large object'),
    ('lo_lseek*', 'allowed', 'moves within a large object'),
    ('lo_tell*', 'allowed', 'reads a position within a large object'),
    ('amvalidate', 'allowed', 'checks an operator class'),
    ('pg_relation_size', 'allowed', 'reads a size'),
    ('pg_table_size', 'allowed', 'reads a size'),
    ('pg_indexes_size', 'allowed', 'reads a size'),
    ('pg_total_relation_size', 'allowed', 'reads a size'),
    ('pg_database_size', 'allowed', 'reads a size'),
    ('pg_tablespace_size', 'allowed', 'reads a size'),
    ('pg_relation_filenode', 'allowed', 'reads the catalog'),
    ('pg_relation_filepath', 'allowed', 'reads the catalog'),
    ('pg_relation_is_*', 'allowed', 'reads the catalog'),
    ('pg_column_is_updatable', 'allowed', 'reads the catalog'),
    ('pg_get_replica_identity_index', 'allowed', 'reads the catalog'),
    ('pg_index_*', 'allowed', 'reads the catalog'),
    ('pg_partition_*', 'allowed', 'reads the catalog'),
    ('regclass*', 'allowed', 'converts a relation''s name'),
    ('pg_collation_actual_version', 'allowed', 'reads a collation''s version'),
    ('pg_database_collation_actual_version', 'allowed', 'reads a collation''s version'),
    ('pg_get_*', 'allowed', 'reads the server''s state'),
    ('pg_control_*', 'allowed', 'reads the server''s state'),
    ('pg_current_*', 'allowed', 'reads the server''s state'),
    ('pg_last_*', 'allowed', 'reads the server''s state'),
    ('pg_is_*', 'allowed', 'reads the server''s state'),
    ('pg_jit_available', 'allowed', 'reads the server''s state'),
    ('pg_notification_queue_usage', 'allowed', 'reads the server''s state'),
    ('pg_blocking_pids', 'allowed', 'reads the server''s state'),
    ('pg_safe_snapshot_blocking_pids', 'allowed', 'reads the server''s state'),
    ('pg_isolation_test_session_is_blocked', 'allowed', 'reads the server''s state'),
    ('pg_lock_status', 'allowed', 'reads the server''s state'),
    ('pg_prepared_xact', 'allowed', 'reads the server''s state'),
    ('pg_xact_*', 'allowed', 'reads the server''s state'),
    ('txid_status', 'allowed', 'reads the server''s state'),
    ('pg_stat_get_*', 'allowed', 'reads statistics'),
    ('pg_stat_have_stats', 'allowed', 'reads statistics'),
    ('pg_show_*', 'allowed', 'reads the server''s settings'),
    ('pg_hba_file_rules', 'allowed', 'reads the server''s settings'),
    ('pg_ident_file_mappings', 'allowed', 'reads the server''s settings'),
    ('pg_replication_origin_progress', 'allowed', 'reads a replication origin'),
    ('pg_replication_origin_session_is_setup', 'allowed', 'reads a replication origin'),
    ('pg_replication_origin_session_progress', 'allowed', 'reads a replication origin'),
    ('pg_ls_*', 'allowed', 'lists a server folder'),
    ('pg_read_*', 'allowed', 'reads a server file'),
    ('pg_stat_file', 'allowed', 'reads a server file''s facts'),
    -- Called by the server only: triggers, access methods, table samples, text search dictionaries.
    ('RI_FKey_*', 'allowed', 'a trigger function, which no statement calls'),
    ('suppress_redundant_updates_trigger', 'allowed', 'a trigger function, which no statement calls'),
    ('tsvector_update_trigger*', 'allowed', 'a trigger function, which no statement calls'),
    ('unique_key_recheck', 'allowed', 'a trigger function, which no statement calls'),
    ('*handler', 'allowed', 'an access method''s handler, which takes an internal value no statement has'),
    ('bernoulli', 'allowed', 'a sampling method, which reads only its table'),
    ('system', 'allowed', 'a sampling method, which reads only its table'),
    ('dsnowball_*', 'allowed', 'a dictionary''s code, which takes an internal value no statement has')
),
built_in AS (
  SELECT p.proname::text AS name,
         p.provolatile = 'v'
           OR p.proargtypes::oid[] && ARRAY['regclass'::regtype, 'refcursor'::regtype]::oid[]
           OR EXISTS (SELECT 1 FROM unnest(p.proargnames) a(n) WHERE a.n IN ('query', 'sql', 'sqlquery', 'select'))
           OR p.proname ~ '_to_xml|xmlschema' AS needs_look
  FROM pg_proc p
  WHERE p.oid < 16384
),
judged AS (
  SELECT b.name, b.needs_look, l.verdict, l.why
  FROM built_in b
  LEFT JOIN LATERAL (
    SELECT l.verdict, l.why FROM looked_at l
    WHERE b.name = l.pattern
       OR (l.pattern LIKE '%*' AND starts_with(b.name, rtrim(l.pattern, '*')))
       OR (l.pattern LIKE '*%' AND right(b.name, length(l.pattern) - 1) = ltrim(l.pattern, '*'))
    ORDER BY length(l.pattern) DESC, l.pattern
    LIMIT 1
  ) l ON true
)
SELECT name,
       CASE WHEN bool_or(verdict = 'refused') THEN 'refused'
            WHEN bool_or(needs_look AND verdict IS NULL) THEN 'unjudged'
            ELSE 'allowed' END AS verdict,
       CASE WHEN bool_or(verdict = 'refused') THEN max(why) FILTER (WHERE verdict = 'refused')
            WHEN bool_or(needs_look AND verdict IS NULL) THEN
              'VOLATILE, or takes SQL text, a relation or a cursor, and not yet looked at'
            ELSE coalesce(max(why), 'IMMUTABLE or STABLE, and takes no SQL text, relation or cursor') END AS why
FROM judged
GROUP BY name
ORDER BY name COLLATE "C"
