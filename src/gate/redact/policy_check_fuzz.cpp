// Fuzz target: any bytes through the hidden-column statement check (its
// text treated as a view definition too), the error-text masking and the
// name patterns. Never a crash; a text whose words include the hidden
// column is never let through.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gate/redact/error_masking.hpp"
#include "gate/redact/name_patterns.hpp"
#include "gate/redact/redaction_policy.hpp"
#include "gate/redact/statement_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RedactionPolicy policy{{"ssn", "*secret*"}, {}, DataMode::full};
  PolicyCatalog catalog;
  catalog.hidden_columns = {"ssn"};
  catalog.tables_with_hidden = {"users"};
  catalog.relations = {"users", "orders", "v"};
  catalog.views["v"].push_back(ViewEntry{"v", std::nullopt, TableKind::view});
  ViewVerdicts verdicts;
  const ViewDefinitionReader reader = [&](const ViewEntry&) { return std::optional<std::string>(input); };
  const StatementCheckContext context{policy, catalog, verdicts, reader};
  const Result<bool> verdict = check_hidden_columns_sql(context, input);
  const std::vector<std::string> words = statement_word_set(input, tokenize_for_policy(input));
  if (verdict && std::ranges::binary_search(words, std::string("ssn"))) std::abort();
  (void)redact_error_text(policy, input);
  (void)glob_match(input.substr(0, size / 2), input.substr(size / 2));
  (void)mask_secret_like(input);
  return 0;
}
