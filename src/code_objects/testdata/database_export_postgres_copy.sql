-- Pelmar database export — 2 table(s), 2 view(s)
-- Includes tables, the sequences of serial columns, primary keys, indexes, comments, the data (in foreign-key order), foreign keys and views.
-- Not included: other sequences, user-defined types, functions, triggers, grants.

-- Data order: public.parent, public.child

-- Load with psql (COPY … FROM stdin).

SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SET DateStyle = 'ISO, MDY';
SET IntervalStyle = 'postgres';
SET TimeZone = 'UTC';
SET search_path = "public";

CREATE TABLE "public"."child" (
  "id" integer NOT NULL GENERATED ALWAYS AS IDENTITY,
  "parent_id" integer,
  "note" text,
  "tags" text[],
  "raw" bytea,
  CONSTRAINT "child_pkey" PRIMARY KEY ("id")
);

CREATE SEQUENCE IF NOT EXISTS "public"."parent_id_seq" AS integer;
CREATE TABLE "public"."parent" (
  "id" integer NOT NULL DEFAULT nextval('parent_id_seq'::regclass),
  "name" text NOT NULL,
  CONSTRAINT "parent_pkey" PRIMARY KEY ("id")
);
ALTER SEQUENCE "public"."parent_id_seq" OWNED BY "public"."parent"."id";

-- data: public.parent
COPY "public"."parent" ("id", "name") FROM stdin;
1	it's
2	tab\there
\.

-- data: public.child
COPY "public"."child" ("id", "parent_id", "note", "tags", "raw") FROM stdin;
1	1	\N	{"a","b c"}	\\x00ff
2	2	back\\slash	\N	\N
\.

-- sequences continue after the loaded keys
SELECT setval(pg_get_serial_sequence('"public"."parent"', 'id'), COALESCE(MAX("id"), 1), MAX("id") IS NOT NULL) FROM "public"."parent";
SELECT setval(pg_get_serial_sequence('"public"."child"', 'id'), COALESCE(MAX("id"), 1), MAX("id") IS NOT NULL) FROM "public"."child";

-- foreign keys
ALTER TABLE "public"."child" ADD CONSTRAINT "child_parent_id_fkey" FOREIGN KEY ("parent_id") REFERENCES "public"."parent" ("id");

CREATE OR REPLACE VIEW "public"."named" AS
 SELECT c.id,
    p.name
   FROM child c
     JOIN parent p ON p.id = c.parent_id;

CREATE OR REPLACE VIEW "public"."first_named" AS
 SELECT named.id
   FROM named
  WHERE named.id = 1;

