-- The pass over the routines of the extensions Debian ships for PostgreSQL 15 that makes the list a read-only path
-- may call (pg_extension_allow_list.inc, written from this by scripts/pg_extension_allow_list.sh in a database where
-- every extension of `reviewed` is installed; the services test runs it again and compares). A routine belongs to an
-- extension by pg_depend, never by its name; it is listed by the extension's name and its signature (the name and the
-- argument types' own names), so a routine of the same name made by hand, or of a version not judged here, is not
-- on the list. One row for each routine of a reviewed extension: its verdict and why.
--
-- An extension is reviewed when its code computes from its arguments and reads no table, or reads only what is
-- said below; an extension not in `reviewed` (dblink, postgres_fdw, file_fdw, adminpack, pageinspect, plpgsql…)
-- has no routine on the list. In a reviewed extension a routine needs a look of its own when it is STABLE or
-- VOLATILE (it may read the database, or act), is written in a language other than C, internal or SQL, takes a
-- relation (regclass) or a cursor (refcursor), or has an argument named for SQL text; every such one must be judged
-- by a row of `looked_at` (a name, or a prefix ending in '*', of that extension), the longest pattern deciding. One
-- left unjudged fails the script, which names it. Declared volatility never puts a routine on the list: an
-- IMMUTABLE one is listed because its extension was reviewed. A routine judged 'reads' reads more than its
-- arguments (statistics, other sessions' statements, the catalog): a read-only path may call it, a connection that
-- hides columns may not.
WITH reviewed(extension, why) AS (
  VALUES
    ('btree_gin', 'operator classes over built-in types'),
    ('btree_gist', 'operator classes over built-in types'),
    ('citext', 'a case-insensitive text type and its comparisons'),
    ('cube', 'a type of n-dimensional boxes'),
    ('earthdistance', 'distances on a sphere, in SQL over cube'),
    ('fuzzystrmatch', 'string distances and phonetic codes'),
    ('hstore', 'a key-value type'),
    ('hypopg', 'hypothetical indexes of the session'),
    ('intarray', 'integer array operators'),
    ('isn', 'product number types'),
    ('ltree', 'a label-tree type'),
    ('pg_stat_statements', 'statement statistics'),
    ('pg_trgm', 'trigram similarity'),
    ('pgcrypto', 'hashes and ciphers'),
    ('postgis', 'geometry and geography types; reads its own spatial_ref_sys to transform coordinates'),
    ('seg', 'a type of line segments'),
    ('tablefunc', 'table functions'),
    ('unaccent', 'a text search dictionary that removes accents'),
    ('uuid-ossp', 'UUID generators'),
    ('xml2', 'XPath functions')
),
looked_at(extension, pattern, verdict, why) AS (
  VALUES
    -- Run SQL given as text, or act outside the transaction.
    ('tablefunc', 'crosstab*', 'refused', 'runs the query given as text'),
    ('tablefunc', 'connectby', 'refused', 'runs a query over the table named in its arguments'),
    ('tablefunc', 'normal_rand', 'allowed', 'computes random values'),
    ('xml2', 'xpath_table', 'refused', 'runs a query over the table named in its arguments'),
    ('xml2', 'xslt_process', 'refused', 'may fetch the documents a stylesheet names'),
    ('xml2', 'xml_valid', 'allowed', 'parses its argument'),
    ('hypopg', 'hypopg_create_index', 'refused', 'runs the statement given as text and keeps an index for the session'),
    ('hypopg', 'hypopg_drop_index', 'refused', 'changes the session''s hypothetical indexes'),
    ('hypopg', 'hypopg_reset*', 'refused', 'changes the session''s hypothetical indexes'),
    ('hypopg', 'hypopg_hide_index', 'refused', 'changes how the session plans'),
    ('hypopg', 'hypopg_unhide*', 'refused', 'changes how the session plans'),
    ('hypopg', 'hypopg', 'reads', 'lists the session''s hypothetical indexes'),
    ('hypopg', 'hypopg_get_indexdef', 'reads', 'shows a hypothetical index'),
    ('hypopg', 'hypopg_relation_size', 'reads', 'estimates a hypothetical index''s size'),
    ('hypopg', 'hypopg_hidden_indexes', 'reads', 'lists the session''s hidden indexes'),
    ('pg_stat_statements', 'pg_stat_statements_reset', 'refused', 'resets statistics, which no rollback undoes'),
    ('pg_stat_statements', 'pg_stat_statements', 'reads', 'reads statistics and other sessions'' statements'),
    ('pg_stat_statements', 'pg_stat_statements_info', 'reads', 'reads statistics'),
    ('pg_trgm', 'set_limit', 'refused', 'changes a setting of the session'),
    ('pg_trgm', 'show_limit', 'allowed', 'reads a setting'),
    ('pg_trgm', '*_op', 'allowed', 'compares with the session''s threshold'),
    ('intarray', '*sel', 'allowed', 'a selectivity estimate, which the planner calls'),
    ('citext', 'citextrecv', 'allowed', 'reads a value in binary'),
    ('citext', 'citextsend', 'allowed', 'writes a value in binary'),
    ('unaccent', 'unaccent', 'allowed', 'reads the rules of its dictionary'),
    ('unaccent', 'unaccent_init', 'allowed', 'a dictionary''s code, which takes an internal value no statement has'),
    ('unaccent', 'unaccent_lexize', 'allowed', 'a dictionary''s code, which takes an internal value no statement has'),
    ('isn', 'isn_weak', 'refused', 'changes for the session whether invalid numbers are taken'),
    ('pgcrypto', 'gen_*', 'allowed', 'computes random values'),
    ('pgcrypto', 'pgp_*', 'allowed', 'encrypts with random padding'),
    ('uuid-ossp', 'uuid_generate_*', 'allowed', 'computes a UUID'),
    -- PostGIS: what changes tables or the catalog, takes locks or reads a relation named as text or regclass.
    ('postgis', 'addauth', 'refused', 'changes the long-transaction tables'),
    ('postgis', 'addgeometrycolumn', 'refused', 'adds a column'),
    ('postgis', 'st_fromflatgeobuftotable', 'refused', 'creates a table'),
    ('postgis', 'checkauth', 'refused', 'creates a trigger'),
    ('postgis', 'disablelongtransactions', 'refused', 'drops tables and triggers'),
    ('postgis', 'dropgeometrycolumn', 'refused', 'drops a column'),
    ('postgis', 'dropgeometrytable', 'refused', 'drops a table'),
    ('postgis', 'enablelongtransactions', 'refused', 'creates tables'),
    ('postgis', 'lockrow', 'refused', 'writes the lock table'),
    ('postgis', 'unlockrows', 'refused', 'writes the lock table'),
    ('postgis', 'longtransactionsenabled', 'refused', 'reads a table through SQL of its own'),
    ('postgis', 'populate_geometry_columns', 'refused', 'changes columns'),
    ('postgis', 'updategeometrysrid', 'refused', 'changes a column'),
    ('postgis', 'postgis_extensions_upgrade', 'refused', 'upgrades extensions'),
    ('postgis', 'gettransactionid', 'refused', 'gives the transaction an id, which writes to the write-ahead log'),
    ('postgis', 'find_srid', 'refused', 'reads the table named in its arguments through SQL it builds'),
    ('postgis', 'st_findextent', 'refused', 'reads the table named in its arguments through SQL it builds'),
    ('postgis', 'st_estimatedextent', 'refused', 'reads the statistics of the table named in its arguments'),
    ('postgis', '_postgis_index_extent', 'refused', 'reads the index it is given'),
    ('postgis', '_postgis_selectivity', 'refused', 'reads the statistics of the table it is given'),
    ('postgis', '_postgis_join_selectivity', 'refused', 'reads the statistics of the tables it is given'),
    ('postgis', '_postgis_stats', 'refused', 'reads the statistics of the table it is given'),
    ('postgis', 'postgis_full_version', 'refused', 'runs SQL it builds; postgis_lib_version() says the version'),
    ('postgis', 'get_proj4_from_srid', 'refused', 'runs SQL it builds'),
    ('postgis', '_postgis_deprecate', 'allowed', 'raises a warning'),
    ('postgis', 'st_letters', 'allowed', 'computes a geometry'),
    ('postgis', 'st_bdpolyfromtext', 'allowed', 'computes a geometry'),
    ('postgis', 'st_bdmpolyfromtext', 'allowed', 'computes a geometry'),
    ('postgis', 'st_asgeojson', 'allowed', 'writes a geometry, with the name of its reference system from spatial_ref_sys'),
    ('postgis', 'st_symmetricdifference', 'allowed', 'computes a geometry'),
    ('postgis', 'st_clusterkmeans', 'allowed', 'a window function that computes clusters'),
    ('postgis', 'st_generatepoints', 'allowed', 'computes random points'),
    ('postgis', '_postgis_pgsql_version', 'allowed', 'reads the server''s version'),
    ('postgis', 'postgis_constraint_*', 'reads', 'reads the catalog'),
    ('postgis', 'checkauthtrigger', 'allowed', 'a trigger function, which no statement calls'),
    ('postgis', 'postgis_cache_bbox', 'allowed', 'a trigger function, which no statement calls'),
    ('postgis', 'postgis_index_supportfn', 'allowed', 'a planner support function, which takes an internal value'),
    ('postgis', 'pgis_*', 'allowed', 'an aggregate''s step, which takes an internal value'),
    ('postgis', 'gserialized_gist_*', 'allowed', 'a selectivity estimate, which the planner calls'),
    ('postgis', 'geometry_gist_*', 'allowed', 'an index method''s support, which takes an internal value'),
    ('postgis', 'geography_gist_*', 'allowed', 'an index method''s support, which takes an internal value'),
    ('postgis', '*_brin_inclusion_add_value', 'allowed', 'an index method''s support, which takes an internal value'),
    ('postgis', 'geometry_analyze', 'allowed', 'gathers statistics for ANALYZE, which takes an internal value'),
    ('postgis', 'geography_analyze', 'allowed', 'gathers statistics for ANALYZE, which takes an internal value')
),
member AS (
  SELECT e.extname::text AS extension, p.proname::text AS name,
         p.proname::text || '(' || coalesce((SELECT string_agg(t.typname::text, ',' ORDER BY u.o)
                                            FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS u(x, o)
                                            JOIN pg_type t ON t.oid = u.x), '') || ')' AS signature,
         p.provolatile <> 'i'
           OR l.lanname NOT IN ('c', 'internal', 'sql')
           OR p.proargtypes::oid[] && ARRAY['regclass'::regtype, 'refcursor'::regtype]::oid[]
           OR EXISTS (SELECT 1 FROM unnest(p.proargnames) a(n) WHERE a.n IN ('query', 'sql', 'sqlquery', 'select'))
           AS needs_look
  FROM pg_depend d
  JOIN pg_extension e ON e.oid = d.refobjid
  JOIN pg_proc p ON p.oid = d.objid
  JOIN pg_language l ON l.oid = p.prolang
  WHERE d.classid = 'pg_proc'::regclass AND d.refclassid = 'pg_extension'::regclass AND d.deptype = 'e'
    AND e.extname IN (SELECT extension FROM reviewed)
),
judged AS (
  SELECT m.extension, m.signature, m.needs_look, l.verdict, l.why
  FROM member m
  LEFT JOIN LATERAL (
    SELECT l.verdict, l.why FROM looked_at l
    WHERE l.extension = m.extension
      AND (m.name = l.pattern
           OR (l.pattern LIKE '%*' AND starts_with(m.name, rtrim(l.pattern, '*')))
           OR (l.pattern LIKE '*%' AND right(m.name, length(l.pattern) - 1) = ltrim(l.pattern, '*')))
    ORDER BY length(l.pattern) DESC, l.pattern
    LIMIT 1
  ) l ON true
)
SELECT extension || '|' || signature AS routine,
       CASE WHEN verdict IN ('refused', 'reads') THEN verdict
            WHEN needs_look AND verdict IS NULL THEN 'unjudged'
            ELSE 'allowed' END AS verdict,
       CASE WHEN verdict IN ('refused', 'reads') THEN why
            WHEN needs_look AND verdict IS NULL THEN 'STABLE or VOLATILE, in another language, or takes SQL text, a relation or a cursor, and not yet looked at'
            ELSE coalesce(why, 'IMMUTABLE, of a reviewed extension') END AS why
FROM judged
ORDER BY extension || '|' || signature COLLATE "C"
