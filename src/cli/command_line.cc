/*
 * Sets up a CLI11 parser with common version and help flags, and turns the outcome of a parse into
 * an exit code, or into nothing when the program should go on.
 */
#include "command_line.h"

#include <cstdio>

#include "text/utf8.h"
#include "version.h"

namespace tidemark::cli {

std::unique_ptr<CLI::App> make_app(const std::string& description, const std::string& name) {
  auto app = std::make_unique<CLI::App>(description, name);
  app->set_version_flag("-V,--version", name + " " TIDEMARK_VERSION, "Print version information");
  app->set_help_flag("-h,--help", "Print help information");
  return app;
}

std::optional<int> parse(CLI::App& app, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (!is_valid_utf8(argv[i])) {
      std::fprintf(stderr, "error: argument %d is not valid UTF-8 text\n", i);
      return 2;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    // CLI11 derives Success from ParseError, so this handler must come first, or --help would
    // return 2.
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return std::nullopt;
}

}  // namespace tidemark::cli
