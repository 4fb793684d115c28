// Entry point of the sidecar: the version subcommand, the three options, the
// profile decision, the control server (bound here, then served until the
// first interrupt or termination signal).
//
// Exit statuses: 0 after "version", after help and after a stop signal;
// 1 when the listener fails; 2 when the command line cannot be parsed.
#include <string>
#include <vector>

#include "control/control.hpp"
#include "lib/cli/flagset.hpp"
#include "lib/os/os.hpp"
#include "profile/profile.hpp"

int main(int argc, char** argv) {
  os::init_process();
  const std::vector<std::string> args = os::utf8_arguments(argc, argv);

  // 1. The version subcommand: exactly the word, before anything else.
  if (args.size() >= 2 && args[1] == "version") {
    os::write_stdout(std::string(control::kVersion) + "\n");
    return 0;
  }

  // 2. Options. An empty argument list (no program name at all) is taken as
  // a program name with no arguments.
  cli::FlagSet flags("zolv-harrowind-sidecar");
  flags.add_string("listen", "127.0.0.1:8794", "loopback health/control address");
  flags.add_int("quic-port", 45678, "reserved native QUIC port");
  flags.add_string("mode", "fallback", "fallback or native");
  std::vector<std::string> options(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  cli::parse_or_exit(flags, options, os::write_stderr, [](int status) { os::fast_exit(status); });

  // 3. Profile. 4. Control server. Both live until the process ends.
  const auto* profile = new profile::SidecarProfile(
      profile::resolve_profile(flags.get_string("mode"), flags.get_int("quic-port")));
  auto* server =
      new control::ControlServer(flags.get_string("listen"), *profile, control::make_routes(*profile));

  // 5.-7. Stop signals first, so that no client ever reaches a process that
  // a stop signal would still kill with the default action. Then the
  // start-up line and the bind, here on the main thread: the port answers
  // as early as it can, without waiting for a thread to be scheduled. A
  // failed bind ends the process with status 1. A stop signal then ends
  // the process at once with status 0: the server is not shut down and
  // connections are cut.
  os::subscribe_stop_signals();
  os::raise_open_files_limit();
  server->start();
  os::serve_until_stopped([server] { server->serve(); });
}
