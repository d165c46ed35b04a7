-- Pelmar database export — 2 table(s), 1 view(s)
-- Includes tables, primary keys, indexes, comments, the data (in foreign-key order), foreign keys and views.
-- Not included: sequences, user-defined types, functions, triggers, grants.

-- Data order: parent, child

CREATE TABLE "child" (
  "id" INTEGER,
  "parent_id" INTEGER,
  "note" TEXT,
  PRIMARY KEY ("id"),
  FOREIGN KEY ("parent_id") REFERENCES "parent" ("id")
);

CREATE TABLE "parent" (
  "id" INTEGER,
  "name" TEXT NOT NULL,
  PRIMARY KEY ("id")
);

-- data: parent
INSERT INTO "parent" ("id", "name") VALUES
(1, 'it''s'),
(2, 'café');

-- data: child
INSERT INTO "child" ("id", "parent_id", "note") VALUES
(10, 1, NULL),
(11, 2, 'a\b');

CREATE VIEW named AS SELECT c.id, p.name FROM child c JOIN parent p ON p.id = c.parent_id;

