/*
 * Builds the text of two item definition files from a handful of counts and puts them on disk
 * without replacing a file that is already there. The text builders depend on nothing but the
 * options, so equal counts give equal text. definition_texts pairs their results, and
 * write_definition_files passes each one to write_new_file and reports the outcome.
 */
#include "init.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileio/fileio.h"
#include "fileio/unique_fd.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace tidesim {
namespace {

constexpr const char* kTarget = "tidesim";

// "07" for 7 of 12, "0007" for 7 of 1000.
std::string number(int i, int count) {
  // Padding to the digits of the highest number keeps the names in numeric order when they are
  // sorted as text; two digits are the minimum, so 3 of 8 gives "03".
  const int width = std::max<int>(2, static_cast<int>(std::to_string(count).size()));
  return fmt::format("{:0{}}", i, width);
}

struct MemshKind {
  const char* stem;
  char type;
};
// Selected by the recorder when the name starts with "M_F"; the others not.
constexpr std::array<MemshKind, 7> kMemshKinds = {{{"M_F_Flag", 'B'},
                                                   {"M_F_Value", 'D'},
                                                   {"Param", 'D'},
                                                   {"M_F_Level", 'M'},
                                                   {"Limit", 'L'},
                                                   {"M_F_Count", 'L'},
                                                   {"Option", 'O'}}};

std::string iorsh_text(const InitOptions& o) {
  std::string s = "; IORSH items, written by tidesim init\n";
  s += "[analog inputs]\n";
  for (int i = 1; i <= o.analog_inputs; ++i) {
    s += fmt::format("AI_{}={}\n", number(i, o.analog_inputs), i % 8 == 0 ? 'W' : 'D');
  }
  s += "[analog outputs]\n";
  for (int i = 1; i <= o.analog_outputs; ++i) {
    s += fmt::format("AO_{}={}\n", number(i, o.analog_outputs), i % 4 == 0 ? 'L' : 'D');
  }
  s += "\n[digital]\n";
  for (int i = 1; i <= o.digital; ++i) {
    // The index is 0 for item 1, so items 1, 2, 3 and 4 get B, O, H and B.
    s += fmt::format("DI_{}={}\n", number(i, o.digital), "BOH"[(i - 1) % 3]);
  }
  s += "[texts]\n";
  for (int i = 1; i <= o.strings; i += 2) s += fmt::format("Text_{}=$\n", number(i, o.strings));
  s += "[status]\n// LastData and LastContact are recorded as ranges, watchdog and\n"
       "// IORConnectIndikator are not recorded at all.\n";
  s += "LastData=D\nLastContact=D\nwatchdog=L\nIORConnectIndikator=B\nCounter=L\nMode=M\n"
       "Status=W\n";
  return s;
}

std::string memsh_text(const InitOptions& o) {
  std::string s = "; MEMSH items, written by tidesim init\n[operation]\n";
  if (o.memsh > 0) s += "G_Operation=W\n";
  s += "[machine]\n";
  // G_Operation counts as one of the o.memsh items, so the loop stops one short: 6 gives
  // G_Operation and then M_F_Flag_01 to Limit_05. The number keeps rising when the kinds repeat,
  // which keeps the names unique: the next M_F_Flag is number 08.
  for (int i = 1; i < o.memsh; ++i) {
    const MemshKind& kind = kMemshKinds[static_cast<size_t>(i - 1) % kMemshKinds.size()];
    s += fmt::format("{}_{}={}\n", kind.stem, number(i, o.memsh), kind.type);
  }
  s += "[texts]\n";
  for (int i = 2; i <= o.strings; i += 2) s += fmt::format("Text_{}=$\n", number(i, o.strings));
  return s;
}

// Creates `path` with `text` unless it exists; true when written.
bool write_new_file(const std::string& path, const std::string& text) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears in between
  // is not overwritten.
  tidemark::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd && errno == EEXIST) return false;
  if (!fd) TM_PANIC("could not create {}: {}", path, std::strerror(errno));
  int err = tidemark::write_all(fd.get(), text);
  // The close runs even after a failed write, and its error counts only when the write had none,
  // so the first error is the one reported.
  if (const int close_err = fd.close(); err == 0) err = close_err;
  if (err != 0) TM_PANIC("could not write {}: {}", path, std::strerror(err));
  return true;
}

}  // namespace

DefinitionTexts definition_texts(const InitOptions& options) { return {iorsh_text(options), memsh_text(options)}; }

void write_definition_files(const std::string& root, const InitOptions& options) {
  const DefinitionTexts texts = definition_texts(options);
  for (const auto& [name, text] : {std::pair{"iorsh.mem", &texts.iorsh}, std::pair{"memsh.mem", &texts.memsh}}) {
    const std::string path = root + "/" + name;
    const std::string said =
        write_new_file(path, *text) ? fmt::format("wrote {}", path) : fmt::format("{} exists, left as it is", path);
    LOG_DEBUG(kTarget, "{}", said);
    std::printf("%s\n", said.c_str());
  }
  std::fflush(stdout);
}

}  // namespace tidesim
