// One reading of a benchmark's command line: each bench names its options,
// what each takes and where it goes; anything else, a value out of range or
// a flag without its value prints the bench's one usage line instead.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmar::bench {

class BenchOptions {
 public:
  // `usage`: what follows the program's name on the usage line.
  explicit BenchOptions(std::string usage) : usage_(std::move(usage)) {}

  // `flag N`, N from `least` to `most`.
  template <class Number>
  BenchOptions& number(std::string_view flag, Number& into, Number least = 1,
                       Number most = std::numeric_limits<Number>::max()) {
    return with_value(flag, [&into, least, most](std::string_view text) {
      const std::optional<Number> value = whole_number<Number>(text);
      if (!value || *value < least || *value > most) return false;
      into = *value;
      return true;
    });
  }
  // `flag WORD`, one of the words of `choices`, each standing for its value.
  template <class Value>
  BenchOptions& choice(std::string_view flag, Value& into,
                       std::initializer_list<std::pair<std::string_view, Value>> choices) {
    std::vector<std::pair<std::string_view, Value>> known(choices);
    return with_value(flag, [&into, known](std::string_view text) {
      const auto chosen = std::ranges::find(known, text, &std::pair<std::string_view, Value>::first);
      if (chosen == known.end()) return false;
      into = chosen->second;
      return true;
    });
  }
  // `flag on|off`.
  BenchOptions& on_off(std::string_view flag, bool& into) { return choice(flag, into, {{"on", true}, {"off", false}}); }
  // `flag TEXT`, any text.
  BenchOptions& text(std::string_view flag, std::string& into) {
    return with_value(flag, [&into](std::string_view text) {
      into = std::string(text);
      return true;
    });
  }
  // `flag TEXT`, as often as it is given.
  BenchOptions& each(std::string_view flag, std::vector<std::string>& into) {
    return with_value(flag, [&into](std::string_view text) {
      into.emplace_back(text);
      return true;
    });
  }
  // `flag` alone.
  BenchOptions& switch_on(std::string_view flag, bool& into) {
    options_.push_back(Option{std::string(flag), false, [&into](std::string_view) {
                                into = true;
                                return true;
                              }});
    return *this;
  }

  // False, with the usage line on standard error, when the command line
  // holds anything these options don't take.
  bool read(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
      const Option* option = find(argv[i]);
      const bool given = option != nullptr && (!option->takes_value || i + 1 < argc);
      if (!given || !option->take(option->takes_value ? std::string_view(argv[++i]) : std::string_view())) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], usage_.c_str());
        return false;
      }
    }
    return true;
  }

 private:
  struct Option {
    std::string flag;
    bool takes_value = true;
    std::function<bool(std::string_view)> take;
  };

  template <class Number>
  static std::optional<Number> whole_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }

  BenchOptions& with_value(std::string_view flag, std::function<bool(std::string_view)> take) {
    options_.push_back(Option{std::string(flag), true, std::move(take)});
    return *this;
  }

  const Option* find(std::string_view flag) const {
    for (const Option& option : options_) {
      if (option.flag == flag) return &option;
    }
    return nullptr;
  }

  std::string usage_;
  std::vector<Option> options_;
};

}  // namespace pelmar::bench
