#pragma once
// The shared-memory store client: the item records of the shared region
// that the publishing software fills, as named by the two item definition
// files.

#include <string>
#include <utility>
#include <vector>

#include "allocation.h"
#include "definitions.h"
#include "item.h"
#include "item_raw.h"
#include "raw_value.h"

namespace qellibsh {

/// Reads the definition files, given as (prefix, path) pairs in order,
/// creates or opens the shared region (tidemark::shm_name()) and maps it
/// whole, writes every item's header (name, type byte, value size; reserved
/// bytes and values are left alone) and returns one item per definition, in
/// order. Every failure is fatal, and a refused definition or region is
/// refused before anything is written to the region. With no items and an
/// existing region the list is empty and the view is released at once.
std::vector<LibShItem> load_items(const std::vector<std::pair<std::string, std::string>>& definitions);

}  // namespace qellibsh
