#pragma once
// Settings read from the environment. Each falls back to the fixed value of an
// installation when its variable is unset, so paths and names only move for
// tests, demos and installations without write access to "/".

#include <string>

namespace tidemark {

/// $QELBOX_ROOT, or "/qelbox". Stands in for "/qelbox" in every fixed path.
std::string qelbox_root();

/// $QELBOX_SHM_NAME, or "libshvariables": the name of the shared region.
std::string shm_name();

/// qelbox_root() + "/history/signals".
std::string history_dir();

}  // namespace tidemark
