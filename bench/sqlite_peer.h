// The store a developer would pick instead: SQLite in WAL mode, a table of
// entries indexed on the case-insensitive sort word and a member table,
// every change its own transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "books.h"

namespace bench {

enum class Sync { kFull, kNormal };

// Creates the database at `path` holding `book`.
void PeerCreate(const std::string &path, const Book &book);
sqlite3 *PeerOpen(const std::string &path, Sync sync);
void PeerClose(sqlite3 *db);

// Counts the entries, then reads each in sorted order into a caller-owned
// item (as a view hands them out) and frees it; returns the count.
int PeerEnumerate(sqlite3 *db);
// The lightest reader of the same table: opens the database at `path`,
// steps one prepared SELECT of name, address and comment in sorted order,
// looking at each row's texts, and closes it; returns the rows read.
int PeerEnumerateLean(const std::string &path);
// Adds a person; returns its row ID.
int64_t PeerAdd(sqlite3 *db, const BookEntry &person);
void PeerRemove(sqlite3 *db, int64_t id);
// Adds every person in one transaction.
void PeerImport(sqlite3 *db, const std::vector<BookEntry> &persons);

// A deleted row and its memberships, so that it can be put back.
struct DeletedRow {
  int64_t id = 0;
  std::vector<std::string> text;  // name, sort word, address, comment
  int isGroup = 0;
  int sortOffset = 0;
  std::vector<std::pair<int64_t, int64_t>> memberships;  // group, position
};
// Deletes the entry at sorted position `index` and its memberships in one
// transaction.
void PeerDeleteAt(sqlite3 *db, int index, DeletedRow *saved);
void PeerRestore(sqlite3 *db, const DeletedRow &row);

// Members of the group named `name` as a caller-owned list, one level or
// flattened (groups already on the path skipped); returns the item count.
int PeerExpand(sqlite3 *db, const std::string &name, bool recurse);

}  // namespace bench
