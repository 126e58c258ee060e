// tidemark: records the signals of the shared-memory store into history files.

#include <signal.h>

#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "cleanup.h"
#include "cli/standard_fds.h"
#include "ctrl_c.h"
#include "file_names.h"
#include "fileio/fileio.h"
#include "filesig/channel.h"
#include "filesig/filesig.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "qellibsh/libsh.h"
#include "recorder_lock.h"
#include "region_watch.h"
#include "service_notify.h"
#include "settings/settings.h"
#include "text/debug_text.h"
#include "version.h"
#include "write_loop.h"

namespace tidemark {
namespace {

constexpr const char* kTarget = "tidemark";

/// With a fixed file name, the work file of a run that crashed holds the only
/// copy of its records: opening the name again would truncate it. False (with
/// an Error saying how to go on) when such a file is in the way.
bool fixed_name_is_free(const std::string& filename, OutputFormat format) {
  const std::string base = filename + "." + extension_for(format);
  const std::string work = work_file_name(base);
  if (path_exists(work)) {
    if (format == OutputFormat::MessagePack) {
      LOG_ERROR(kTarget,
                "refusing to start: {} was left unfinished by an earlier run and holds its "
                "records; repair it by moving it into {} and starting tidemark without a file "
                "name, or remove it",
                debug_quote(work), debug_quote(history_dir()));
    } else {
      LOG_ERROR(kTarget,
                "refusing to start: {} was left unfinished by an earlier run and holds its "
                "records as JSON lines; move it elsewhere, or remove it",
                debug_quote(work));
    }
    return false;
  }
  if (path_exists(finished_file_name(base))) {
    LOG_INFO(kTarget, "{} exists from an earlier run: this run replaces it when it closes its file",
             debug_quote(finished_file_name(base)));
  }
  return true;
}

int run(const Args& args) {
  const std::string root = qelbox_root();
  log::log_init(args.log_level, root + "/log/tidemark.log", "info");
  LOG_INFO(kTarget, "{}", std::string(40, '*'));
  LOG_INFO(kTarget, "starting tidemark v" TIDEMARK_VERSION);
  LOG_INFO(kTarget, "args: {}", debug_string(args));

  if (!args.format) {
    LOG_ERROR(kTarget, "unknown output format {}: expected \"msgpack\" or \"json\"", debug_quote(args.format_word));
    return 2;
  }
  const OutputFormat format = *args.format;

  // One recorder per output, decided before anything is touched.
  const auto lock = lock_output(
      history_dir(), args.filename ? std::optional(*args.filename + "." + extension_for(format)) : std::nullopt);
  if (!lock) return 101;
  if (args.filename && !fixed_name_is_free(*args.filename, format)) return 101;

  const CtrlCFlag ctrl_c = install_ctrl_c_handler();
  auto [tx, rx] = Channel<ControlMessage>::make();
  FileSig filesig(std::move(tx), {"rotate", "quit"});
  if (auto error = filesig.start()) TM_PANIC("failed to start file signal watcher: {}", *error);

  ServiceNotify service;  // READY, keep-alive, STOPPING, STATUS, heartbeat
  if (!args.filename) {
    service.status("repairing unfinished history files");
    cleanup(history_dir());
  }
  auto items = qellibsh::load_items({{"IORSH", root + "/iorsh.mem"}, {"MEMSH", root + "/memsh.mem"}});
  // With no items nothing is mapped, so nothing can go stale.
  std::optional<RegionWatch> region_watch;
  if (!items.empty()) region_watch.emplace(shm_name(), items.front().allocation().identity());
  LoopSettings loop_settings;
  loop_settings.observer = &service;
  if (region_watch) loop_settings.region_changed = &region_watch->changed_flag();
  write_loop(std::move(items), args.filename, format, args.disable_aggregation, *ctrl_c, rx, loop_settings);

  const bool region_changed = region_watch && region_watch->changed();
  region_watch.reset();
  filesig.stop();
  LOG_INFO(kTarget, "quit");
  if (region_changed) {
    LOG_ERROR(kTarget, "ending with status 101: the shared-memory region changed under the recorder");
    return 101;
  }
  return 0;
}

}  // namespace
}  // namespace tidemark

int main(int argc, char** argv) {
  tidemark::cli::ensure_standard_fds();
  ::signal(SIGPIPE, SIG_IGN);
  tidemark::ignore_stray_signals();
  auto parsed = tidemark::parse_args(argc, argv);
  if (!parsed.args) return parsed.exit_status;
  return tidemark::run_main([&] { return tidemark::run(*parsed.args); });
}
