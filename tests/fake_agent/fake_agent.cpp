// A stand-in for the outside agent program, for tests only. It reads what to
// do from the JSON scenario file named by PELMAR_FAKE_AGENT_SCENARIO and
// answers the calls the application makes: "--help" (a full or partial
// option list), the prompt-file trial, "--version", "auth status --json", and
// a run, which records what it was given (arguments, environment, standard
// input, the tool configuration) and prints the scenario's lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

json load_scenario() {
  const char* path = std::getenv("PELMAR_FAKE_AGENT_SCENARIO");
  if (path == nullptr) return json::object();
  std::ifstream in(path);
  json scenario = json::parse(in, nullptr, false);
  return scenario.is_object() ? scenario : json::object();
}

[[noreturn]] void hang() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

void maybe_hang(const json& scenario, const std::string& call) {
  const json hangs = scenario.value("hangIn", json::array());
  if (std::find(hangs.begin(), hangs.end(), call) != hangs.end()) hang();
}

std::string help_text(const json& scenario) {
  const std::string kind = scenario.value("help", "full");
  if (kind == "empty") return "";
  std::vector<std::string> lines = {
      "Usage: claude [options] [command] [prompt]",
      "",
      "Options:",
      "  -d, --debug [filter]                Enable debug mode",
      "  --verbose                           Override verbose mode setting from config",
      "  -p, --print                         Print response and exit (useful for pipes)",
      "  --output-format <format>            Output format (only works with --print): \"text\" (default), \"json\",",
      "                                      or \"stream-json\" (realtime streaming) (choices: \"text\", \"json\",",
      "                                      \"stream-json\")",
      "  --include-partial-messages          Include partial message chunks as they arrive",
      "  --mcp-config <configs...>           Load MCP servers from JSON files or strings",
      "  --strict-mcp-config                 Only use MCP servers from --mcp-config",
      "  --system-prompt <prompt>            System prompt to use for the session",
      "  --allowedTools, --allowed-tools <tools...>  Tool names to allow",
      "  --tools <tools...>                  Built-in tools to offer",
      "  --model <model>                     Model for the current session",
      "  --resume [value]                    Resume a conversation by session ID",
      "  --session-id <uuid>                 Use a specific session ID for the conversation",
      "  --effort <level>                    Effort level for the session",
  };
  if (kind != "noInputFormat" && kind != "missing") {
    lines.emplace_back("  --input-format <format>             Input format (choices: \"text\", \"stream-json\")");
  }
  if (kind == "missing") {
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& line) {
                                 return line.find("--strict-mcp-config") != std::string::npos ||
                                        line.find("--session-id") != std::string::npos;
                               }),
                lines.end());
  }
  if (scenario.value("restricted", false)) {
    lines.emplace_back("  --restricted                        Ignore settings files and hooks");
  }
  lines.emplace_back("  --permission-mode <mode>            Permission mode to use for the session (choices:");
  lines.emplace_back(scenario.value("dontAsk", true)
                         ? "                                      \"acceptEdits\", \"default\", \"dontAsk\", \"plan\")"
                         : "                                      \"acceptEdits\", \"default\", \"plan\")");
  lines.emplace_back("  -h, --help                          Display help for command");
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string read_all_stdin() {
  std::ostringstream in;
  in << std::cin.rdbuf();
  return in.str();
}

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
  const auto found = std::find(args.begin(), args.end(), name);
  return found != args.end() && found + 1 != args.end() ? *(found + 1) : std::string();
}

void write_record(const json& scenario, const std::vector<std::string>& args, const std::string& input,
                  const json& tool_answers) {
  const std::string path = scenario.value("record", "");
  if (path.empty()) return;
  json record;
  record["args"] = args;
  json environment = json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  record["env"] = environment;
  record["stdin"] = input;
  record["toolAnswers"] = tool_answers;
  record["pid"] = ::getpid();
  struct stat config_stat {};
  if (::stat(arg_after(args, "--mcp-config").c_str(), &config_stat) == 0) {
    record["configMode"] = config_stat.st_mode & 0777;
    struct stat folder_stat {};
    if (::stat(".", &folder_stat) == 0) record["folderMode"] = folder_stat.st_mode & 0777;
  }
  std::ifstream config(arg_after(args, "--mcp-config"));
  record["mcpConfig"] = json::parse(config, nullptr, false, true);
  std::ifstream prompt(arg_after(args, "--system-prompt-file"));
  if (prompt) record["systemPromptFile"] = std::string(std::istreambuf_iterator<char>(prompt), {});
  // Appended, so a retried run leaves both records.
  std::ofstream(path, std::ios::app) << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

void print_noise(std::size_t count) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 256));
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

// One JSON-RPC message POSTed to the tool server; the response body, or "" when the request failed.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

HttpAnswer post(const std::string& url, const std::string& authorization, const json& message) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return {};
  const int port = std::stoi(url.substr(prefix.size()));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  const std::string body = message.dump();
  std::string request =
      "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
      "connection: close\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n";
  if (!authorization.empty()) request += "authorization: " + authorization + "\r\n";
  request += "\r\n" + body;
  for (std::size_t done = 0; done < request.size();) {
    const ssize_t wrote = ::write(fd, request.data() + done, request.size() - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  std::string response;
  char buffer[8192];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    response.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  HttpAnswer answer;
  if (response.size() > 12) answer.status = std::atoi(response.substr(9, 3).c_str());
  const std::size_t head_end = response.find("\r\n\r\n");
  if (head_end != std::string::npos) answer.body = response.substr(head_end + 4);
  return answer;
}

// Speaks MCP with the tool server named in the tool configuration: initialize,
// tools/list, then each scripted call; what came back is recorded.
json call_tools(const json& scenario, const std::vector<std::string>& args) {
  json calls = scenario.value("toolCalls", json::array());
  json answers = json::array();
  if (calls.empty()) return answers;
  std::ifstream config_file(arg_after(args, "--mcp-config"));
  const json config = json::parse(config_file, nullptr, false);
  if (config.is_discarded()) return answers;
  const json& server = config["mcpServers"]["pelmar"];
  const std::string url = server.value("url", "");
  const std::string authorization = server["headers"].value("Authorization", "");
  int next_id = 1;
  auto request = [&](const std::string& method, json params) {
    json message = {{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}, {"params", std::move(params)}};
    const HttpAnswer answer = post(url, authorization, message);
    json parsed = json::parse(answer.body, nullptr, false);
    return json{{"status", answer.status}, {"body", parsed.is_discarded() ? json(answer.body) : parsed}};
  };
  answers.push_back(request("initialize", {{"protocolVersion", "2025-06-18"}}));
  answers.push_back(request("tools/list", json::object()));
  for (const json& call : calls) {
    json params = {{"name", call.value("name", "")},
                   {"arguments", call.value("arguments", json::object())},
                   {"_meta", {{"claudecode/toolUseId", call.value("id", "")}}}};
    answers.push_back(request("tools/call", std::move(params)));
  }
  return answers;
}

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void flood(FILE* stream, std::size_t bytes, char fill) {
  const std::string chunk(1 << 16, fill);
  while (bytes > 0) {
    const std::size_t now = std::min(bytes, chunk.size());
    if (std::fwrite(chunk.data(), 1, now, stream) != now) return;
    bytes -= now;
  }
  std::fflush(stream);
}

// {"lineGapMs": n}: each line waits n ms, so a window sees the answer arrive piece by piece.
void print_lines(const json& lines, std::chrono::milliseconds line_gap) {
  for (const json& line : lines) {
    if (line_gap.count() > 0) std::this_thread::sleep_for(line_gap);
    std::string text = line.is_string() ? line.get<std::string>() : line.dump();
    // {"bytes": [...]}: a line of raw bytes, which need not be UTF-8.
    if (line.is_object() && line.contains("bytes")) {
      text.clear();
      for (const json& byte : line["bytes"]) text.push_back(static_cast<char>(byte.get<int>()));
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

int run(const json& scenario, const std::vector<std::string>& args) {
  const std::string input = read_all_stdin();
  const auto line_gap = std::chrono::milliseconds(scenario.value("lineGapMs", 0));
  // "linesBefore": what a real agent prints before it calls its tools (the tool_use blocks).
  print_lines(scenario.value("linesBefore", json::array()), line_gap);
  const json tool_answers = call_tools(scenario, args);
  write_record(scenario, args, input, tool_answers);
  if (scenario.value("resumeLost", false) && std::find(args.begin(), args.end(), "--resume") != args.end()) {
    std::cerr << "Error: No conversation found with session ID: " << arg_after(args, "--resume") << "\n";
    return 1;
  }
  if (scenario.value("spawnSleeper", false) && ::fork() == 0) hang();
  print_lines(scenario.value("lines", json::array()), line_gap);
  // {"deltas": n}: one streamed text block of n deltas, each carrying the
  // monotonic clock's nanoseconds when it was written, then a success.
  // {"deltaBytes": b} makes each delta b letters instead; with {"prose": true}
  // each ends in a space, every 40th in a blank line (words and paragraphs).
  // {"stampFile": path} gets the monotonic nanoseconds after the success line
  // was written.
  if (const std::size_t deltas = scenario.value("deltas", std::size_t{0}); deltas > 0) {
    const std::size_t delta_bytes = scenario.value("deltaBytes", std::size_t{0});
    const bool prose = scenario.value("prose", false) && delta_bytes >= 2;
    std::printf("{\"type\":\"stream_event\",\"event\":{\"type\":\"message_start\"}}\n");
    std::printf(
        "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_start\",\"index\":0,"
        "\"content_block\":{\"type\":\"text\"}}}\n");
    const auto gap = std::chrono::microseconds(scenario.value("deltaGapUs", 0));
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < deltas; ++i) {
      next += gap;
      while (std::chrono::steady_clock::now() < next) {
      }
      std::string text =
          delta_bytes > 0 ? std::string(delta_bytes, static_cast<char>('a' + i % 26)) : std::to_string(monotonic_ns());
      if (prose && i % 40 == 39) {
        text.resize(delta_bytes - 2);
        text += "\\n\\n";
      } else if (prose) {
        text.back() = ' ';
      }
      std::printf(
          "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,"
          "\"delta\":{\"type\":\"text_delta\",\"text\":\"%s\"}}}\n",
          text.c_str());
      std::fflush(stdout);
    }
    std::printf("{\"type\":\"result\",\"subtype\":\"success\"}\n");
    std::fflush(stdout);
    if (const std::string stamp = scenario.value("stampFile", ""); !stamp.empty())
      std::ofstream(stamp) << monotonic_ns() << "\n";
  }
  const std::size_t repeat = scenario.value("stderrRepeat", std::size_t{1});
  const std::string err = scenario.value("stderr", "");
  for (std::size_t i = 0; i < repeat && !err.empty(); ++i) std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  flood(stderr, scenario.value("floodStderrBytes", std::size_t{0}), 'e');
  flood(stdout, scenario.value("floodStdoutBytes", std::size_t{0}), 'x');
  print_noise(scenario.value("noise", std::size_t{0}));
  maybe_hang(scenario, "run");
  return scenario.value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const json scenario = load_scenario();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A program that answers every call with binary noise.
  if (const std::size_t noise = scenario.value("noiseOnly", std::size_t{0}); noise > 0) {
    print_noise(noise);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--help") {
    maybe_hang(scenario, "--help");
    std::cout << help_text(scenario);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    maybe_hang(scenario, "--version");
    if (scenario.contains("version")) std::cout << scenario["version"].get<std::string>() << "\n";
    return scenario.contains("version") ? 0 : 1;
  }
  if (args == std::vector<std::string>{"auth", "status", "--json"}) {
    maybe_hang(scenario, "auth");
    if (scenario.contains("authText")) std::cout << scenario["authText"].get<std::string>();
    if (scenario.contains("auth")) std::cout << scenario["auth"].dump() << "\n";
    return 0;
  }
  const std::string prompt_file = arg_after(args, "--system-prompt-file");
  if (args.size() == 6 && !prompt_file.empty() && args.back() == "a") {
    maybe_hang(scenario, "trial");
    if (scenario.value("promptFile", true)) {
      std::cerr << "Error: System prompt file not found: " << prompt_file << "\n";
    } else {
      std::cerr << "error: unknown option '--system-prompt-file'\n";
    }
    return 1;
  }
  return run(scenario, args);
}
