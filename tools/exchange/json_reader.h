// JSON as 'abm export --format json' writes it: an array of objects with
// the keys kind, name, storedName, sortWord, address, comment and members,
// read one object at a time.
#pragma once

#include "exchange/import_record.h"
#include "exchange/input.h"

namespace abmtool {

struct JsonReader {
  InputStream *in = nullptr;
  // The next object as a record; false at the end of the array, or with
  // `in->error` set when the text is not such an array.
  bool Next(ImportRecord *record);

  bool started = false;
  bool ended = false;
};

}  // namespace abmtool
