/*
 * Tries key patterns one by one against the catalogue's signal names, so that the answer can name
 * the one without a match.
 */
#include "trend/trend_source.h"

#include "reader/key_filter.h"

namespace tidemark::trend::serve {

std::optional<std::string> first_unserved_key(const std::vector<std::string>& keys, const Catalogue& catalogue) {
  for (const std::string& key : keys) {
    reader::KeyFilter filter({key});
    bool matched = false;
    for (const SignalInfo& s : catalogue.signals) {
      if (filter.matches(s.name)) {
        matched = true;
        break;
      }
    }
    // With an empty catalogue the first key already ends here.
    if (!matched) return key;
  }
  // Empty keys also end here, as they ask for every served signal.
  return std::nullopt;
}

}  // namespace tidemark::trend::serve
