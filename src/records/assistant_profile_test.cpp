/*
 * Pins the JSON form of the two assistant records in both directions. Each test hands text or a
 * record to the request_test helpers and compares the outcome with an expected record, exact text
 * or exact refusal message. Expected profiles start from the defaults and change only the fields a
 * case is about.
 */
#include "records/assistant_profile.hpp"

#include <gtest/gtest.h>

#include "records/request_test_support.hpp"

namespace pelmar {
namespace {

using request_test::compact;
using request_test::expect_refusals;
using request_test::expect_round_trip;
using request_test::read_ok;
using request_test::text_error;

TEST(AssistantProfileRecord, DefaultProfileText) {
  EXPECT_EQ(compact(default_assistant_profile()),
            R"({"contextMd":"","contextFile":null,"redact":["*password*","*token*","*secret*","*ssn*"],"allow":[],)"
            R"("dataMode":"full","allowOnProduction":false,"allowAnalyze":false,"timeoutSecs":60,"agentRooms":null})");
  // Clearing one returned list must leave the next default profile with its four patterns, since
  // each call builds a new vector.
  auto copy = default_redact_patterns();
  copy.clear();
  EXPECT_EQ(default_assistant_profile().redact.size(), 4U);
}

TEST(AssistantProfileRecord, ReadsPartialProfiles) {
  // The order b*, a* shows that reading keeps the list as given and does not sort it.
  AssistantProfile only_allow;
  only_allow.allow = {"b*", "a*"};
  AssistantProfile empty_redact;
  empty_redact.redact = {};
  AssistantProfile numbers;
  numbers.data_mode = DataMode::schema_and_numbers;
  // Zero is accepted as a timeout and, unlike 60, proves that the key was read.
  numbers.timeout_secs = 0;
  numbers.agent_rooms = true;
  // A profile may come as an object or as an array whose elements follow record_fields. A short
  // array leaves the remaining fields at their defaults: the last case stops after allow, the
  // fourth field. Keys the record lacks, such as model, are ignored.
  const std::pair<std::string_view, AssistantProfile> accepted[] = {
      {"{}", default_assistant_profile()},
      {"[]", default_assistant_profile()},
      {R"({"allow":["b*","a*"]})", only_allow},
      {R"({"redact":[]})", empty_redact},
      {R"({"dataMode":"schemaAndNumbers","timeoutSecs":0,"agentRooms":true})", numbers},
      {R"({"agentRooms":null,"contextFile":null})", default_assistant_profile()},
      {R"({"model":"opus","allowProduction":true})", default_assistant_profile()},
      {R"(["", null, ["*password*","*token*","*secret*","*ssn*"], ["b*","a*"]])", only_allow},
  };
  for (const auto& [text, expected] : accepted) EXPECT_EQ(read_ok<AssistantProfile>(text), expected) << text;
  AssistantProfile everything = numbers;
  everything.context_md = "ARR is annual revenue";
  everything.context_file = "/defs.md";
  everything.allow_on_production = true;
  everything.allow_analyze = true;
  expect_round_trip(everything);
  // The empty list has to be written out, because leaving the key away would bring the four
  // default patterns back on reading.
  expect_round_trip(empty_redact);
}

TEST(AssistantProfileRecord, Refusals) {
  // A default covers a missing key only, so null is refused for fields that are not std::optional.
  // Variant names must match in case and spelling.
  expect_refusals<AssistantProfile>({
      {R"({"dataMode":"SchemaAndNumbers"})",
       "unknown variant `SchemaAndNumbers`, expected `full` or `schemaAndNumbers`"},
      {R"({"dataMode":"schema_and_numbers"})",
       "unknown variant `schema_and_numbers`, expected `full` or `schemaAndNumbers`"},
      {R"({"timeoutSecs":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"timeoutSecs":30.5})", "invalid type: floating point `30.5`, expected u64"},
      {R"({"timeoutSecs":null})", "invalid type: null, expected u64"},
      {R"({"redact":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"contextMd":null})", "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected struct AssistantProfile"},
  });
  // Column 19 is the closing quote of the second key. In the array below, nine elements fill the
  // record and the tenth, at column 43, is refused.
  EXPECT_EQ(text_error<AssistantProfile>(R"({"allow":[],"allow":[]})"), "duplicate field `allow` at line 1 column 19");
  EXPECT_EQ(text_error<AssistantProfile>(R"(["",null,[],[],"full",false,false,60,null,1])"),
            "trailing characters at line 1 column 43");
}

TEST(AiOptionsRecord, ReadsWritesAndRefuses) {
  const AiOptions example{"opus", "medium", 100, false, std::nullopt, 60, false};
  EXPECT_EQ(compact(example), R"({"model":"opus","effort":"medium","maxRows":100,"allowProduction":false,)"
                              R"("cliPath":null,"timeoutSecs":60,"allowAnalyzeProduction":false})");
  expect_round_trip(example);
  expect_round_trip(AiOptions{"m", "high", 0, true, "/bin/agent", std::nullopt, true});
  // Left-out keys, explicit nulls and a three-element array must all give this one record.
  const AiOptions minimal{"m", "low", 5, false, std::nullopt, std::nullopt, false};
  EXPECT_EQ(read_ok<AiOptions>(R"({"model":"m","effort":"low","maxRows":5,"quick":true})"), minimal);
  EXPECT_EQ(read_ok<AiOptions>(R"({"model":"m","effort":"low","maxRows":5,"cliPath":null,"timeoutSecs":null})"),
            minimal);
  EXPECT_EQ(read_ok<AiOptions>(R"(["m","low",5])"), minimal);
  // The three required fields must be present in either form; with several missing, the first in
  // record order is named, so a lone maxRows reports model and not effort.
  expect_refusals<AiOptions>({
      {R"({"model":"m","effort":"low"})", "missing field `maxRows`"},
      {R"({"maxRows":1})", "missing field `model`"},
      {R"(["m","low"])", "invalid length 2, expected struct AiOptions with 7 elements"},
      {R"(["m","low",1,false,null,null,false,1])", "invalid length 8, expected fewer elements in array"},
      {R"({"model":"m","effort":"low","maxRows":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"model":"m","effort":"low","maxRows":1,"allowProduction":null})", "invalid type: null, expected a boolean"},
      {"1", "invalid type: integer `1`, expected struct AiOptions"},
  });
  EXPECT_EQ(text_error<AiOptions>(R"({"model":"a","model":"a"})"), "duplicate field `model` at line 1 column 20");
}

}  // namespace
}  // namespace pelmar
