#pragma once
// The newest records of a recorder's work file ("….msgpack_"), read from
// its end rather than its start: a work file holds up to a day of
// records, and a question about now ("is it recording, how fast") needs
// only the last seconds of it.
//
// MessagePack has no marker between records, so the reader starts a little
// before the end and looks for the first byte from which three whole
// records in a row decode (a record is a map with fixed keys: a byte inside
// one does not start such a run); the tail is doubled until it reaches
// `span` seconds before the newest record, or the file's start. A record
// still being written ends the tail, as it ends every read of a work file.

#include <optional>
#include <string>
#include <vector>

#include "record/record.h"

namespace tidemark::reader {

struct WorkFileTail {
  /// The records from at least `span` seconds before the newest one (or
  /// from the file's start) up to the newest, in file order; empty when the
  /// file holds no whole record.
  std::vector<Record> records;
  bool from_start = false;  // the records begin at the file's first byte
  std::string error;        // set when the file cannot be read
};

/// The newest records of the work file `path`, covering `span` seconds.
WorkFileTail read_work_file_tail(const std::string& path, double span);

}  // namespace tidemark::reader
