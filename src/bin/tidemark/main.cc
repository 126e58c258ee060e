// tidemark: records the signals of the shared-memory store into history files.

#include <signal.h>

#include <string>
#include <utility>

#include "args.h"
#include "cleanup.h"
#include "ctrl_c.h"
#include "file_names.h"
#include "filesig/channel.h"
#include "filesig/filesig.h"
#include "logging/debug_text.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "logging/settings.h"
#include "qellibsh/libsh.h"
#include "recorder_lock.h"
#include "version.h"
#include "write_loop.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

int run(const Args& args) {
  const std::string root = qelbox_root();
  log::log_init(args.log_level, root + "/log/tidemark.log", "info");
  LOG_INFO(kTarget, "{}", std::string(40, '*'));
  LOG_INFO(kTarget, "starting tidemark v" TIDEMARK_VERSION);
  LOG_INFO(kTarget, "args: {}", debug_string(args));

  if (args.format != "msgpack" && args.format != "json") {
    LOG_ERROR(kTarget, "unknown output format {}: expected \"msgpack\" or \"json\"",
              debug_quote(args.format));
    return 2;
  }

  // One recorder per output, decided before anything is touched.
  const auto lock = lock_output(
      history_dir(), args.filename ? std::optional(*args.filename + "." + extension_for(args.format))
                                   : std::nullopt);
  if (!lock) return 101;

  const CtrlCFlag ctrl_c = install_ctrl_c_handler();
  auto [tx, rx] = Channel<ControlMessage>::make();
  FileSig filesig(std::move(tx), {"rotate", "quit"});
  if (auto error = filesig.start()) TM_PANIC("failed to start file signal watcher: {}", *error);

  if (!args.filename) cleanup(history_dir());
  auto items = qellibsh::load_items({{"IORSH", root + "/iorsh.mem"}, {"MEMSH", root + "/memsh.mem"}});
  write_loop(std::move(items), args.filename, args.format, args.disable_aggregation, *ctrl_c, rx);

  filesig.stop();
  LOG_INFO(kTarget, "quit");
  return 0;
}

}  // namespace
}  // namespace tidemark

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto parsed = tidemark::parse_args(argc, argv);
  if (!parsed.args) return parsed.exit_status;
  return tidemark::run_main([&] { return tidemark::run(*parsed.args); });
}
