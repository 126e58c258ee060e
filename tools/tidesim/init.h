#pragma once
// `tidesim init`: a pair of item definition files for the simulator.
//
// iorsh.mem holds the analog inputs "AI_n" (type D, every 8th W), the analog
// outputs "AO_n" (D, every 4th L), the digital items "DI_n" (B, O, H in
// turn), the odd-numbered texts "Text_n" ($) and fixed status items:
// LastData (D), LastContact (D), watchdog (L), IORConnectIndikator (B),
// Counter (L), Mode (M), Status (W). memsh.mem holds G_Operation (W), then
// "M_F_..." items that the recorder selects and others it does not, and the
// even-numbered texts. Both files carry comment and section lines.

#include <string>

namespace tidesim {

struct InitOptions {
  int analog_inputs = 8;
  int analog_outputs = 4;
  int digital = 8;
  int memsh = 6;    // MEMSH items besides the texts, G_Operation included
  int strings = 2;  // "$" items
};

struct DefinitionTexts {
  std::string iorsh;
  std::string memsh;
};

DefinitionTexts definition_texts(const InitOptions& options);

/// Writes ROOT/iorsh.mem and ROOT/memsh.mem, each unless it exists, and
/// says on standard output what it did for each.
void write_definition_files(const std::string& root, const InitOptions& options);

}  // namespace tidesim
