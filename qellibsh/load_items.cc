/*
 * Ties the definition files to the shared region: definitions are parsed first, then the region is
 * opened and mapped, its records are traced as found, and only then are the headers written. That
 * order lets a bad definition or a short region end the run with the region unchanged. Definition
 * i belongs to record i, and the returned items share ownership of one allocation.
 */
#include <fmt/format.h>

#include <memory>

#include "libsh.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "settings/settings.h"

namespace qellibsh {
namespace {

constexpr const char* kTarget = "qellibsh";

std::string listed_paths(const std::vector<std::pair<std::string, std::string>>& definitions) {
  std::string out;
  for (size_t i = 0; i < definitions.size(); ++i) {
    // The last path is joined with " and " and the earlier ones with commas, as in "a, b and c".
    if (i != 0) out += i + 1 == definitions.size() ? " and " : ", ";
    out += definitions[i].second;
  }
  return out;
}

LibShItemRaw* record(const LibShAllocation& allocation, size_t i) {
  // The pointer steps in whole records, so i = 2 lands on byte 656.
  return static_cast<LibShItemRaw*>(allocation.addr()) + i;
}

std::string debug_all_records(const LibShAllocation& allocation) {
  std::string out = "[";
  for (size_t i = 0; i < allocation.count(); ++i) {
    if (i != 0) out += ", ";
    out += debug_string(*record(allocation, i));
  }
  out += "]";
  return out;
}

}  // namespace

std::vector<LibShItem> load_items(const std::vector<std::pair<std::string, std::string>>& definitions) {
  const std::vector<ItemDefinition> items = read_item_definitions(definitions);
  const size_t count = items.size();
  LOG_TRACE(kTarget, "ITEM_SIZE {}", kRecordSize);
  LOG_TRACE(kTarget, "THE_SIZE {}", kRecordSize * count);

  const std::string name = tidemark::shm_name();
  // Creation is allowed only when there are items; with none, a missing region comes back as
  // nullopt and is refused below.
  std::optional<ShmRegion> region = ShmRegion::open(name, kRecordSize * count, count > 0);
  if (!region) {
    TM_PANIC("no items are defined in {}, and shared-memory region \"/{}\" does not exist yet",
             listed_paths(definitions), name);
  }
  if (region->created()) {
    LOG_WARN(kTarget,
             "no publisher has created shared-memory region \"/{}\" yet: created it; "
             "the items read as zero until a publisher writes them",
             name);
  }
  const auto allocation = std::make_shared<const LibShAllocation>(std::move(*region), count);
  LOG_TRACE(kTarget, "SHM {} {}", allocation->handle(), fmt::ptr(allocation->addr()));
  LOG_TRACE(kTarget, "MEM access test - prepare for possible crash");
  LOG_TRACE(kTarget, "MEM {} success", debug_all_records(*allocation));

  std::vector<LibShItem> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    LibShItemRaw* raw = record(*allocation, i);
    LOG_TRACE(kTarget, "ITEM {} {}", i, debug_string(*raw));
    const ItemDefinition& item = items[i];
    // Dereferencing the size relies on unknown type codes having been refused while the
    // definitions were read.
    write_header(*raw, item.name, static_cast<int8_t>(item.type_code),
                 *type_to_size(static_cast<unsigned char>(item.type_code)));
    // Each item takes a share of the allocation; with no items, the local share is the last one
    // and the view goes on return.
    out.emplace_back(allocation, raw);
  }
  return out;
}

}  // namespace qellibsh
