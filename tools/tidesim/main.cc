// tidesim: plays the publishing software for demos, tests and benchmarks.
//   tidesim init   writes the item definition files into QELBOX_ROOT
//   tidesim run    publishes changing values into the shared region

#include <signal.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "cli/standard_fds.h"
#include "init.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "run.h"
#include "settings/settings.h"
#include "version.h"

namespace {

// What parse hands to run. Both option sets are present whichever subcommand was given; init tells
// which one counts, and log_level stays empty unless the option was used.
struct Command {
  std::optional<std::string> log_level;
  bool init = false;
  tidesim::InitOptions init_options;
  tidesim::RunOptions run_options;
};

// The parsed command line, or the exit status when there is nothing to run.
std::variant<Command, int> parse(int argc, char** argv) {
  CLI::App app{
      "Plays the publishing software: writes item definition files and publishes "
      "changing values into the shared-memory region",
      "tidesim"};
  app.set_version_flag("-V,--version", "tidesim " TIDEMARK_VERSION, "Print version information");
  app.set_help_flag("-h,--help", "Print help information");
  // Exactly one subcommand has to be given, so after a successful parse a false cmd.init means
  // "run".
  app.require_subcommand(1);
  Command cmd;
  std::string level;
  auto* level_opt = app.add_option("--log-level", level, "Set log level")->type_name("LOG_LEVEL");

  auto* init = app.add_subcommand("init",
                                  "Write iorsh.mem and memsh.mem into QELBOX_ROOT unless they exist (creates "
                                  "QELBOX_ROOT and its log directory if needed)");
  // Options unknown to the subcommand go up to the app, so --log-level works after "init" as well
  // as in front of it.
  init->fallthrough();
  // The options are bound to the fields of cmd itself: parsing writes through this reference, and
  // a field whose option is absent keeps its default.
  auto& io = cmd.init_options;
  init->add_option("--analog-inputs", io.analog_inputs, "Analog inputs AI_n")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  init->add_option("--analog-outputs", io.analog_outputs, "Analog outputs AO_n")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  init->add_option("--digital", io.digital, "Digital items DI_n")->capture_default_str()->check(CLI::NonNegativeNumber);
  init->add_option("--memsh", io.memsh, "MEMSH items (G_Operation, M_F_... and others)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  init->add_option("--strings", io.strings, "Text items of type $")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);

  auto* run = app.add_subcommand("run", "Publish values until SIGINT/SIGTERM or --duration");
  run->fallthrough();
  auto& ro = cmd.run_options;
  // The lower bound keeps the rate above zero, because the period and the simulated time are found
  // by dividing by it.
  run->add_option("--rate", ro.rate, "Updates per second")->capture_default_str()->check(CLI::Range(0.001, 1e6));
  run->add_option("--duration", ro.duration, "Stop after this many seconds")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  run->add_option("--seed", ro.seed, "Seed of the random values (repeatable runs)");

  try {
    // Help and version requests also arrive as exceptions. CLI::Success derives from
    // CLI::ParseError, so its handler has to come first; otherwise --help would end with status 2.
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  if (level_opt->count() > 0) cmd.log_level = level;
  cmd.init = init->parsed();
  return cmd;
}

int run(const Command& cmd) {
  const std::string root = tidemark::qelbox_root();
  if (cmd.init) {
    std::error_code ec;
    // This comes before log_init because the log file lies in this directory. A directory that
    // already exists is no error.
    std::filesystem::create_directories(root + "/log", ec);
    if (ec) {
      std::fprintf(stderr, "error: could not create %s/log: %s\n", root.c_str(), ec.message().c_str());
      return 101;
    }
  }
  tidemark::log::log_init(cmd.log_level, root + "/log/tidesim.log", "info");
  if (cmd.init) {
    tidesim::write_definition_files(root, cmd.init_options);
    return 0;
  }
  return tidesim::run_simulation(cmd.run_options);
}

}  // namespace

int main(int argc, char** argv) {
  tidemark::cli::ensure_standard_fds();
  ::signal(SIGPIPE, SIG_IGN);  // a closed standard output is an error, not the end
  auto parsed = parse(argc, argv);
  // Help, version and usage errors end here, before run creates a directory or starts the log.
  // Past this line parsed holds a Command, so the std::get below finds what it asks for.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  return tidemark::run_main([&] { return run(std::get<Command>(parsed)); });
}
