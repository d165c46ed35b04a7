// The secret masking an audit record goes through, per text: mask_secrets
// (one pass over the text first, the masking passes only when a pattern
// could match) against every pass run, over texts as a record carries them
// (a statement with its literals dropped, a detail, an error) and one that
// holds a secret. Prints microseconds a text, the median of the runs.
//
//   build-release/bench/secret_mask_bench [runs 5] [texts a run 20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ai/secrets/secret_masking.hpp"

namespace {

double microseconds_a_text(std::string (*mask)(std::string_view), std::string_view text, int count) {
  std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int index = 0; index < count; ++index) sink += mask(text).size();
  const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (sink == 0) std::puts("");
  return elapsed / count;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"statement", pelmar::mask_sql_secrets("SELECT 1 AS n")},
      {"longer statement", pelmar::mask_sql_secrets("select o.id, o.total, c.name from orders o join customers c on "
                                                    "c.id = o.customer_id where o.placed_at > '2024-01-01' limit 100")},
      {"detail", "tool query, 1 row, connection bench (postgres), client agent3"},
      {"error", "relation \"public.ordres\" does not exist at character 15"},
      {"with a secret", "postgres://app:s3cr3t@db.example.com:5432/shop"},
  };
  std::printf("%d runs of %d texts each; microseconds a text, median [range]\n", runs, count);
  for (const auto& [name, text] : texts) {
    std::vector<double> checked;
    std::vector<double> every;
    for (int run = 0; run < runs; ++run) {
      // In turns, each first every other run.
      if (run % 2 == 0) {
        checked.push_back(microseconds_a_text(&pelmar::mask_secrets, text, count));
        every.push_back(microseconds_a_text(&pelmar::mask_secrets_in_every_pass, text, count));
      } else {
        every.push_back(microseconds_a_text(&pelmar::mask_secrets_in_every_pass, text, count));
        checked.push_back(microseconds_a_text(&pelmar::mask_secrets, text, count));
      }
    }
    std::ranges::sort(checked);
    std::ranges::sort(every);
    std::printf("%-17s one pass first %.2f [%.2f-%.2f], every pass %.2f [%.2f-%.2f], %.1fx\n", name,
                checked[checked.size() / 2], checked.front(), checked.back(), every[every.size() / 2], every.front(),
                every.back(), every[every.size() / 2] / checked[checked.size() / 2]);
  }
  return 0;
}
