#pragma once
// Texts built into the program: Debian's dygraphs (libjs-dygraphs), copied
// in when the program is built, and the page's own parts from page/.

#include <string_view>

namespace tidemark::trend {

extern const std::string_view kDygraphJs;   // dygraph.min.js
extern const std::string_view kDygraphCss;  // dygraph.min.css
extern const std::string_view kPageStyle;   // page/trend.css
extern const std::string_view kPageBody;    // page/body.html
extern const std::string_view kPageScript;  // page/trend.js

}  // namespace tidemark::trend
