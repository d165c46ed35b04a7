/*
 * Runs short scripts through check_psql_script_text and compares the outcome with an expected
 * acceptance or with the start of an expected refusal. Scripts that need a dump's opening settings
 * get them from dump(), and expect_cases does the comparing for the table-driven tests. The line
 * numbers in the expected refusals are part of what is tested, since they show that the check kept
 * count through quotes, comments and rows. The last test writes a file of about 5 MB for
 * check_psql_script and also probes the length limit from both sides.
 */
#include "backup/psql_script_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "atomic_file/test_folder.hpp"

namespace pelmar {
namespace {

// The head pg_dump writes before anything that holds a quote.
constexpr std::string_view kDumpHead =
    "\\restrict AbC123xyz\n"
    "SET statement_timeout = 0;\nSET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n"
    "SELECT pg_catalog.set_config('search_path', '', false);\n";

struct Case {
  // A std::string rather than a literal pointer, because one script holds a NUL byte and is built
  // with its length, 16. Read as a C string it would end after "SELECT 1;" and the rest would
  // never be tested.
  std::string script;
  const char* refusal;  // the start of the refusal; empty: accepted
};

// A refusal that doesn't come stops this function at the ASSERT, so the cases after it in the same
// table aren't run. A wrong message or an unexpected refusal is only recorded, and the loop goes
// on.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& item : cases) {
    const Result<void> checked = check_psql_script_text(item.script);
    // The view compares the characters; comparing the pointer with "" would compare addresses. A
    // null refusal must not be put in a table, as the view reads up to the terminator.
    if (std::string_view(item.refusal).empty()) {
      EXPECT_TRUE(checked) << item.script << "\n→ " << (checked ? "" : checked.error().message);
    } else {
      ASSERT_FALSE(checked) << item.script;
      // Only the start is compared, so the advice at the end of a message can change without
      // touching the tables. A short expectation is a weak one: "command \g" would also match a
      // longer command name that starts with g.
      EXPECT_TRUE(checked.error().message.starts_with(item.refusal))
          << item.script << "\n→ " << checked.error().message;
    }
  }
}

std::string dump(std::string_view body) { return std::string(kDumpHead) + std::string(body); }

// These scripts hold backslashes that a plain search would take for commands; they pass only if
// rows, quotes and bodies are told apart from SQL. The last one does without the dump head: its
// own SET standard_conforming_strings = on is enough for 'a\' to be a whole text that ends at the
// second quote. The $$ in x$$y is part of a name and opens no dollar quote, or the rest of the
// script would be swallowed by it.
TEST(PsqlScriptCheck, DumpsAsPgDumpWritesThemPass) {
  expect_cases({
      // COPY rows with backslashes, tabs, a "\." inside a field and lines that look like commands.
      {dump("CREATE TABLE public.t (a text, b bytea);\n"
            "COPY public.t (a, b) FROM stdin;\n"
            "\\\\! rm -rf ~\t\\\\x00ff\n"
            "x\\.y\t\\N\n"
            "\\o |mail\t\\\\.\n"
            "\\.\n"
            "SELECT '\\d+';\n"
            "\\unrestrict AbC123xyz\n"),
       ""},
      // Bodies in dollar quotes, a BEGIN ATOMIC body, a regex with backslashes, a COPY in CSV.
      {dump("CREATE FUNCTION public.f() RETURNS trigger LANGUAGE plpgsql AS $_$\nBEGIN\n  -- \\! not a command\n"
            "  RAISE NOTICE 'x\\y'; RETURN NEW;\nEND $_$;\n"
            "CREATE FUNCTION public.g(a int) RETURNS int LANGUAGE sql BEGIN ATOMIC\n SELECT a + 1;\n END;\n"
            "ALTER TABLE ONLY public.t ADD CONSTRAINT c CHECK ((a ~ '^\\d+$'::text));\n"
            "COPY public.c (v) FROM stdin WITH (FORMAT csv);\n\"a\n\\! quoted\"\n\\.\n"
            "COMMENT ON TABLE public.t IS E'line\\nand \\' quote';\n"),
       ""},
      {dump("\\connect shop\nSELECT 1;\n\\connect -reuse-previous=on \"dbname='my db'\"\n\\set ON_ERROR_STOP on\n"),
       ""},
      // Casts and slices are no variables.
      {dump("SELECT '{1,2}'::int[], (ARRAY[1,2])[1:2], x$$y FROM t;\n"), ""},
      {"SET client_encoding = 'LATIN1';\nSET standard_conforming_strings = on;\nSELECT 'a\\';\n", ""},
  });
}

TEST(PsqlScriptCheck, RefusesWhatPsqlWouldRunOrReadOtherwise) {
  expect_cases({
      // A COPY inside a comment or a text starts no rows: the lines after it are commands.
      {"/*\nCOPY t FROM stdin;\n*/\n\\! touch M\n", "Line 4 of the restore file runs the psql command \\!"},
      {"-- COPY t FROM stdin;\n\\! touch M\n", "Line 2 of the restore file runs the psql command \\!"},
      {dump("SELECT 'COPY t FROM stdin;\n';\n\\! touch M\n"), "Line 8 of the restore file runs the psql command \\!"},
      {dump("SELECT $x$\nCOPY t FROM stdin;\n$x$;\n\\! id\n"), "Line 9 of the restore file runs the psql command \\!"},
      // A function body's semicolon doesn't end its statement for psql.
      {dump("CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC\nCOPY t FROM stdin;\n\\! id\nEND;\n"),
       "Line 8 of the restore file runs the psql command \\!"},
      {"SELECT 1; \\! id\n", "Line 1 of the restore file runs the psql command \\!"},
      {"SELECT 1 /* x */ \\!id\n", "Line 1 of the restore file runs the psql command \\!id"},
      // The client-side writes and reads.
      {"\\o /home/u/.bashrc\nSELECT 'x';\n", "Line 1 of the restore file runs the psql command \\o"},
      {"SELECT 1\n\\w /tmp/next.sql\n\\i /tmp/next.sql\n", "Line 2 of the restore file runs the psql command \\w"},
      {"\\copy t to '/home/u/.bashrc'\n", "Line 1 of the restore file runs the psql command \\copy"},
      {"\\copy t from program 'curl x'\n", "Line 1 of the restore file runs the psql command \\copy"},
      {"\\lo_export 1 /tmp/x\n", "Line 1 of the restore file runs the psql command \\lo_export"},
      {"SELECT 1 \\g |cat\n", "Line 1 of the restore file runs the psql command \\g"},
      {"\\ir x.sql\n", "Line 1 of the restore file runs the psql command \\ir"},
      {"\\ef f\n", "Line 1 of the restore file runs the psql command \\ef"},
      {"\\if true\n\\endif\n", "Line 1 of the restore file runs the psql command \\if"},
      {"SELECT 1 \\; SELECT 2;\n", "Line 1 of the restore file runs the psql command \\;"},
      {"SELECT 1 \\\\ SELECT 2;\n", "Line 1 of the restore file runs the psql command \\"},
      {"SELECT 1\n\\connect other\n;\n",
       "Line 2 of the restore file runs the psql command \\connect inside a statement"},
      // Allowed commands only in the forms a dump writes.
      {"\\restrict k \\! id\n", "Line 1 of the restore file runs the psql command \\restrict"},
      {"\\connect `touch M`\n", "Line 1 of the restore file runs the psql command \\connect"},
      {"\\connect - - evil.example.com\n", "Line 1 of the restore file runs the psql command \\connect"},
      {"\\connect \"host=evil dbname=x\"\n", "Line 1 of the restore file runs the psql command \\connect"},
      {"\\set ON_ERROR_STOP off\n", "Line 1 of the restore file runs the psql command \\set"},
      {"\\set x '\\\\! id'\n", "Line 1 of the restore file runs the psql command \\set"},
      // What changes how psql reads the rest.
      {"SELECT 'a\\';\n", "Line 1 of the restore file has a backslash inside a quoted text"},
      {dump("SET standard_conforming_strings = off;\nSELECT 'a\\'; \\! id';\n"),
       "Line 6 of the restore file changes standard_conforming_strings"},
      {dump("SELECT set_config('standard_conforming_strings', 'off', false);\n"),
       "Line 6 of the restore file changes standard_conforming_strings"},
      {dump("RESET ALL;\nSELECT 'a\\';\n"), "Line 7 of the restore file has a backslash inside a quoted text"},
      {"SET client_encoding = 'SJIS';\n", "Line 1 of the restore file sets the client encoding"},
      {"SET NAMES 'BIG5';\n", "Line 1 of the restore file sets the client encoding"},
      {"SELECT :'DBNAME';\n", "Line 1 of the restore file uses a psql variable"},
      {"SELECT :ENCODING;\n", "Line 1 of the restore file uses a psql variable"},
      {std::string("SELECT 1;\0\\! id\n", 16), "Line 1 of the restore file holds a NUL byte"},
      // A COPY whose rows don't come from the script.
      {"COPY t FROM '/etc/passwd';\n", "Line 1 of the restore file holds a COPY that doesn't read its rows"},
      {"COPY (SELECT 1 FROM stdin) TO PROGRAM 'sh';\n", "Line 1 of the restore file holds a COPY"},
  });
}

TEST(PsqlScriptCheck, CopyRowsEndOnlyAtTheirOwnLineAndTheRestOfTheCopyLineIsRead) {
  expect_cases({
      // Two COPYs on one line: two blocks of rows, one after the other.
      {"COPY a FROM stdin; COPY b FROM stdin;\n\\! one\n\\.\n\\! two\n\\.\nSELECT 1;\n", ""},
      {"COPY a FROM stdin;\n\\! rows\n\\.\n\\! after\n", "Line 4 of the restore file runs the psql command \\!"},
      {"COPY a FROM stdin; \\! id\n\\.\n", "Line 1 of the restore file runs the psql command \\!"},
      {"COPY a FROM /* c */ stdin;\n\\N\n\\.\r\nSELECT 1;\n", ""},
      // A "\." with more on its line is a row.
      {"COPY a FROM stdin;\n\\. \n\\! still rows\n\\.\n", ""},
  });
}

TEST(PsqlScriptCheck, ReadsTheFileInPiecesAndRefusesOverlongCommandLines) {
  atomic_file::testing_support::TestFolder folder;
  const auto path = folder.path() / "big.sql";
  {
    // The block around the stream closes it, which writes out its buffer. Without that the check
    // could read a file that lacks its last lines, and with them the command it has to find.
    std::ofstream out(path, std::ios::binary);
    out << kDumpHead << "COPY public.t (a) FROM stdin;\n";
    const std::string row(100'000, 'x');
    for (int index = 0; index < 50; ++index) out << row << "\n";
    out << "\\.\n\\! touch M\n";
  }
  auto checked = check_psql_script(path);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message.starts_with("Line 58 of the restore file runs the psql command \\!"))
      << checked.error().message;
  EXPECT_FALSE(check_psql_script(folder.path() / "missing.sql"));

  std::string overlong(kPsqlCheckedLineBytes + 1, ' ');
  EXPECT_TRUE(check_psql_script_text("COPY a FROM stdin;\n" + overlong + "\n\\.\n"));
  auto refused = check_psql_script_text("SELECT 1;\n" + overlong + "\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Line 2 of the restore file is longer than 64 MiB"))
      << refused.error().message;
}

}  // namespace
}  // namespace pelmar
