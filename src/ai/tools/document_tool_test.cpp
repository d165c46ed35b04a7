/*
 * Feeds Markdown texts to the Mermaid block scan and argument objects to run_create_document, and
 * compares what comes back with literal expectations. The scan is driven by a table of named
 * cases, so a failure prints which fence rule broke. The tool tests read both halves of an answer,
 * the compact JSON text and the panel's ui object, and check that an id is pending exactly when
 * the document has diagrams. Refusals are compared as whole messages, so a change of wording in
 * the tool has to be repeated here.
 */
#include "ai/tools/document_tool.hpp"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

using Json = nlohmann::json;

TEST(MermaidBlocks, FencesAsTheScanReadsThem) {
  struct Case {
    std::string_view name;
    std::string markdown;
    std::vector<std::string> blocks;
  };
  const Case cases[] = {
      {"backticks", "```mermaid\ngraph TD\n```\n", {"graph TD\n"}},
      {"info string in any case, more words", "``` Mermaid graph\nA-->B\n```", {"A-->B\n"}},
      {"mermaid-js is another language", "```mermaid-js\nA\n```", {}},
      {"four are not closed by three", "````mermaid\nA\n```\nB\n`````\n", {"A\n```\nB\n"}},
      {"tildes close only tildes", "~~~mermaid\nA\n```\n~~~\n", {"A\n```\n"}},
      {"mixed fence characters open nothing", "`~~mermaid\nA\n```\n", {}},
      {"indented in a list item keeps its lines", "- item\n  ```mermaid\n    A-->B\n  ```\n", {"    A-->B\n"}},
      {"CRLF lines", "```mermaid\r\nA\r\n```\r\n", {"A\n"}},
      {"a closing line with trailing blanks", "```mermaid\nA\n```   \n", {"A\n"}},
      {"a closing line with text is content", "```mermaid\nA\n``` x\n```", {"A\n``` x\n"}},
      {"unclosed at the end", "```mermaid\nA\n", {}},
      {"two diagrams and SQL", "```mermaid\nA\n```\n```sql\nSELECT 1\n```\n~~~mermaid\nB\n~~~", {"A\n", "B\n"}},
      {"two backticks are no fence", "``mermaid\nA\n``", {}},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(mermaid_blocks(test_case.markdown), test_case.blocks) << test_case.name;
  }
  // The run doesn't end where the fence character changes: all four characters of the mixed run
  // come back, and only the "x" stops it.
  EXPECT_EQ(leading_fence_chars("~~~`x"), "~~~`");
}

// Length is counted in characters, not bytes: ten "é" take 20 bytes but count as 10, and with 34
// ASCII characters after them the first document has 44. A title's line break becomes a space and
// its ends are trimmed, a blank title becomes "Document", and 200 letters are cut to 120.
TEST(CreateDocument, SummaryPanelAndPendingId) {
  auto result = run_create_document(
      Json{{"title", " Design\nnote "}, {"markdown", "éééééééééé\n```mermaid\nA\n```\n```mermaid\nB\n```"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, R"({"characters":44,"diagrams":2,"title":"Design note"})");
  ASSERT_TRUE(result->pending);
  EXPECT_EQ(result->pending->size(), 36U);
  EXPECT_EQ(result->ui["docId"], *result->pending);
  EXPECT_EQ(result->ui["kind"], "document");
  EXPECT_EQ(result->ui["diagrams"], 2);

  auto plain = run_create_document(Json{{"title", "   "}, {"markdown", "éééééééééé"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, R"({"characters":10,"diagrams":0,"title":"Document"})");
  EXPECT_FALSE(plain->pending);
  EXPECT_EQ(plain->ui["markdown"], "éééééééééé");

  auto long_title = run_create_document(Json{{"title", std::string(200, 't')}, {"markdown", "x"}});
  ASSERT_TRUE(long_title);
  EXPECT_EQ(long_title->ui["title"], std::string(120, 't'));
}

// 262144 is 256 * 1024, the largest size accepted. The size in the message is rounded down, so one
// byte too many still reads "256 KB", and 300000 / 1024 = 292.97 reads "292 KB".
TEST(CreateDocument, SizeBoundaryAndRefusals) {
  EXPECT_TRUE(run_create_document(Json{{"title", "t"}, {"markdown", std::string(262144, 'x')}}));
  struct Case {
    Json arguments;
    std::string message;
  };
  const Case cases[] = {
      {Json{{"title", "t"}, {"markdown", std::string(262145, 'x')}},
       "The document is too long (256 KB; at most 256 KB). Shorten it or split it into several documents."},
      {Json{{"title", "t"}, {"markdown", std::string(300000, 'x')}},
       "The document is too long (292 KB; at most 256 KB). Shorten it or split it into several documents."},
      {Json{{"title", "t"}, {"markdown", " \n\t"}}, "The document is empty: put its content in `markdown`."},
      {Json{{"title", "t"}}, "invalid arguments: missing field `markdown`"},
  };
  for (const Case& test_case : cases) {
    auto refused = run_create_document(test_case.arguments);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, test_case.message);
  }
}

}  // namespace
}  // namespace pelmar
