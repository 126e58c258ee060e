/*
 * Looks each variable up again on every call, without caching, and treats one that is set but
 * empty like an unset one, giving the fallback.
 */
#include "settings.h"

#include <cstdlib>

namespace tidemark {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string qelbox_root() { return env_or("QELBOX_ROOT", "/qelbox"); }

std::string shm_name() { return env_or("QELBOX_SHM_NAME", "libshvariables"); }

std::string history_dir() { return qelbox_root() + "/history/signals"; }

}  // namespace tidemark
