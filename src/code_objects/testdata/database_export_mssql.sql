-- Pelmar database export — 1 table(s), 1 view(s)
-- Includes tables, primary keys, indexes, comments, the data (in foreign-key order), foreign keys and views.
-- Not included: sequences, user-defined types, functions, triggers, grants.
-- WARNING: table items: column phone2: unsafe type (not a plain column type) — needs review — table not emitted

-- manual: table items definition needs review (unsafe text: column phone2: unsafe type (not a plain column type) — needs review)

CREATE VIEW v AS SELECT 1 AS x;

