/*
 * Binds three command names to thin functions that forward to the URL parser, the environment file
 * reader and the SSH configuration reader. Each entry also says where the function's parameters
 * come from: the call's JSON, the managed state or the application itself. These descriptors must
 * follow the parameter order.
 */
#include "connurl/commands.hpp"

#include <string>

#include "connurl/connection_url.hpp"
#include "connurl/env_file_read.hpp"
#include "dispatch/background_call.hpp"
#include "records/connection_scans.hpp"
#include "shell_commands/grants.hpp"
#include "ssh_config/ssh_config.hpp"

namespace pelmar {
namespace {

Result<ParsedConnection> parse_connection_url(const std::string& url) { return connurl::parse_connection_text(url); }

Result<EnvScan> parse_env_file(const std::string& path, OpenGrants& grants) {
  return connurl::read_env_file(grants, path);
}

// Off the window's thread: a configuration of thousands of hosts takes a while.
Result<SshHostsReply> list_ssh_hosts(AppHandle& app) {
  // The home folder is looked up inside the pool task, on each call, so a changed HOME takes
  // effect without a restart.
  return on_blocking_pool<SshHostsReply>(app,
                                         [] { return ssh_config::read_ssh_config(ssh_config::user_home_folder()); });
}

}  // namespace

std::vector<CommandSpec> connection_text_commands() {
  using namespace command;
  return {
      sync("parse_connection_url", &parse_connection_url, arg<std::string>("url")),
      sync("parse_env_file", &parse_env_file, arg<std::string>("path"), state<OpenGrants>("grants")),
      task("list_ssh_hosts", &list_ssh_hosts, app()),
  };
}

}  // namespace pelmar
