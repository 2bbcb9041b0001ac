// CSV files of address books: RFC 4180 quoting, the delimiter found from the
// first line (comma, semicolon or tab), columns known by the header names
// that the common exporters write, or given for a file without a header.
#pragma once

#include <string>
#include <vector>

#include "exchange/import_record.h"
#include "exchange/input.h"

namespace abmtool {

struct CsvReader {
  InputStream *in = nullptr;
  // The character set of the file's text (import --encoding); "" for
  // UTF-8 where it is UTF-8, else Windows-1252.
  std::string charset;
  // Column names for a file without a header row (kCsvColumnNames, or
  // any header name of the common exporters; "" skips a column); a first
  // row that names those columns itself is skipped.  Empty: the first row
  // is the header.
  std::vector<std::string> columns;

  // The next record; false at the end, or with `in->error` set on a fatal
  // error.  Errors of one record are in its `error`.
  bool Next(ImportRecord *record);

  // Filled from the header (or `columns`) at the first call.
  bool started = false;
  char delimiter = ',';
  struct Column {
    int role = -1;  // kRole... below
    size_t index = 0;
    int number = 1;  // the number its name holds: "E-mail 2 Address" 2
  };
  std::vector<Column> roles;
  bool storedNames = false;  // the tool's older export: names in stored form
  bool sortWords = false;    // the tool's own export: names as shown, and their sort words

 private:
  bool Start();
  // Kept from record to record, so that reading one allocates little.
  std::string line_;
  std::vector<std::string> fields_;
};

// The column names --columns takes: those below or any header name of the
// common exporters; "" skips a column.
constexpr char kCsvColumnNames[] =
    "name, first, middle, last, address, comment, groups, kind, members";
bool IsCsvColumnName(const std::string &name);

// One CSV record of `in` split into fields; false at the end or on a fatal
// error.  *line is where the record starts, *error a fault of the record.
bool ReadCsvFields(InputStream *in, char delimiter, std::vector<std::string> *fields, int *line,
                   std::string *error);
// The same, reading lines into *text and reusing the strings *fields holds.
bool ReadCsvFields(InputStream *in, char delimiter, std::string *text,
                   std::vector<std::string> *fields, int *line, std::string *error);

}  // namespace abmtool
