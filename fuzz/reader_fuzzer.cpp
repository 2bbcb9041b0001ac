// libFuzzer target over the import readers: the first byte chooses CSV (with
// a header row or with given columns), vCard or JSON, the rest is the file.
// Every record is taken to its end, as the import takes it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exchange/csv_reader.h"
#include "exchange/input.h"
#include "exchange/json_reader.h"
#include "exchange/vcard_reader.h"

using namespace abmtool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  InputStream in;
  OpenMemoryInput(text, &in);
  ImportRecord record;
  switch (data[0] % 4) {
    case 0:
    case 1: {
      CsvReader csv;
      csv.in = &in;
      if (data[0] % 4 == 1) csv.columns = {"name", "", "address", "comment"};
      while (csv.Next(&record)) {
      }
      break;
    }
    case 2: {
      VcardReader vcard;
      vcard.in = &in;
      while (vcard.NextRecord(&record)) {
      }
      break;
    }
    default: {
      JsonReader json;
      json.in = &in;
      while (json.Next(&record)) {
      }
      break;
    }
  }
  return 0;
}
