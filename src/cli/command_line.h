#pragma once
// What the command lines of the programs share: a parser named "tidemark"
// (or the program's own name) with the project's version, the -h/--help and -V/--version flags, and the one
// mapping from the outcome of parsing to an exit status.

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tidemark::cli {

/// A parser named `name` that answers -h/--help ("Usage: NAME ...") and
/// -V/--version (`name` + " " + the project's version) on standard output.
/// The recorder and tidescan keep the name "tidemark".
std::unique_ptr<CLI::App> make_app(const std::string& description, const std::string& name = "tidemark");

/// Parses the command line into `app`. Returns nothing when the program goes
/// on, or the status it must end with now: 0 after --help or --version, 2
/// after any parse error or an argument that is not valid UTF-8 (reported on
/// standard error). Nothing is logged: logging does not exist yet.
std::optional<int> parse(CLI::App& app, int argc, const char* const* argv);

}  // namespace tidemark::cli
