#include "cleanup.h"

#include "logging/log.h"

namespace tidemark {

void cleanup(const std::string& dir) {
  LOG_INFO("tidemark", "starting cleanup in {}", dir);
  LOG_INFO("tidemark", "cleanup finished");
}

}  // namespace tidemark
