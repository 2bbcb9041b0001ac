#include "sqlite_peer.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

void Check(sqlite3 *db, int rc, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void Exec(sqlite3 *db, const char *sql) {
  Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

sqlite3_stmt *Prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *statement = nullptr;
  Check(db, sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), sql);
  return statement;
}

void BindText(sqlite3_stmt *statement, int index, const std::string &text) {
  sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

char *Copy(const unsigned char *text) {
  return strdup(text == nullptr ? "" : reinterpret_cast<const char *>(text));
}

// What a caller gets per entry, as abm's items hold.
struct Item {
  Item *next;
  int isGroup;
  int sortOffset;
  char *name;
  char *address;
  char *comment;
};

Item *ItemFromRow(sqlite3_stmt *row) {
  Item *item = static_cast<Item *>(calloc(1, sizeof(Item)));
  item->isGroup = sqlite3_column_int(row, 0);
  item->sortOffset = sqlite3_column_int(row, 1);
  item->name = Copy(sqlite3_column_text(row, 2));
  item->address = Copy(sqlite3_column_text(row, 3));
  item->comment = Copy(sqlite3_column_text(row, 4));
  return item;
}

void FreeItem(Item *item) {
  free(item->name);
  free(item->address);
  free(item->comment);
  free(item);
}

const char kInsertEntry[] =
    "INSERT INTO entry(id, is_group, sort_offset, name, sort_word, address, comment) "
    "VALUES(?,?,?,?,?,?,?)";

void InsertEntry(sqlite3_stmt *insert, int64_t id, const BookEntry &entry) {
  if (id != 0) {
    sqlite3_bind_int64(insert, 1, id);
  } else {
    sqlite3_bind_null(insert, 1);
  }
  sqlite3_bind_int(insert, 2, entry.group ? 1 : 0);
  sqlite3_bind_int(insert, 3, entry.sortOffset);
  BindText(insert, 4, entry.display);
  BindText(insert, 5, entry.display.substr(entry.sortOffset));
  if (entry.group) {
    sqlite3_bind_null(insert, 6);
  } else {
    BindText(insert, 6, entry.address);
  }
  BindText(insert, 7, entry.comment);
  Check(sqlite3_db_handle(insert), sqlite3_step(insert), "insert");
  sqlite3_reset(insert);
}

}  // namespace

void PeerCreate(const std::string &path, const Book &book) {
  sqlite3 *db = PeerOpen(path, Sync::kNormal);
  Exec(db,
       "CREATE TABLE entry(id INTEGER PRIMARY KEY, is_group INTEGER NOT NULL, "
       "sort_offset INTEGER NOT NULL, name TEXT NOT NULL, sort_word TEXT NOT NULL, "
       "address TEXT, comment TEXT);"
       "CREATE INDEX entry_by_sort_word ON entry(sort_word COLLATE NOCASE);"
       "CREATE TABLE member(group_id INTEGER NOT NULL, position INTEGER NOT NULL, "
       "member_id INTEGER NOT NULL, PRIMARY KEY(group_id, position)) WITHOUT ROWID;"
       "CREATE INDEX member_by_member ON member(member_id);");
  Exec(db, "BEGIN");
  sqlite3_stmt *insert = Prepare(db, kInsertEntry);
  sqlite3_stmt *member = Prepare(db, "INSERT INTO member VALUES(?,?,?)");
  for (size_t i = 0; i < book.entries.size(); ++i) {
    const BookEntry &entry = book.entries[i];
    InsertEntry(insert, static_cast<int64_t>(i + 1), entry);
    for (size_t k = 0; k < entry.members.size(); ++k) {
      sqlite3_bind_int64(member, 1, static_cast<int64_t>(i + 1));
      sqlite3_bind_int64(member, 2, static_cast<int64_t>(k));
      sqlite3_bind_int64(member, 3, entry.members[k]);
      Check(db, sqlite3_step(member), "member");
      sqlite3_reset(member);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(member);
  Exec(db, "COMMIT");
  Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  PeerClose(db);
}

sqlite3 *PeerOpen(const std::string &path, Sync sync) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("open " + path);
  }
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, sync == Sync::kFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  return db;
}

void PeerClose(sqlite3 *db) { sqlite3_close_v2(db); }

int PeerEnumerate(sqlite3 *db) {
  sqlite3_stmt *count = Prepare(db, "SELECT count(*) FROM entry");
  Check(db, sqlite3_step(count), "count");
  int total = sqlite3_column_int(count, 0);
  sqlite3_finalize(count);
  sqlite3_stmt *rows = Prepare(db,
                               "SELECT is_group, sort_offset, name, "
                               "CASE is_group WHEN 1 THEN '<Group>' ELSE address END, comment "
                               "FROM entry ORDER BY sort_word COLLATE NOCASE");
  int seen = 0;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    FreeItem(ItemFromRow(rows));
    ++seen;
  }
  sqlite3_finalize(rows);
  if (seen != total) throw std::runtime_error("enumerate");
  return seen;
}

int PeerEnumerateLean(const std::string &path) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("open " + path);
  }
  sqlite3_stmt *rows =
      Prepare(db, "SELECT name, address, comment FROM entry ORDER BY sort_word COLLATE NOCASE");
  int seen = 0;
  size_t bytes = 0;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    for (int column = 0; column < 3; ++column) {
      const unsigned char *text = sqlite3_column_text(rows, column);
      bytes += text != nullptr ? text[0] : 0;
    }
    ++seen;
  }
  sqlite3_finalize(rows);
  sqlite3_close_v2(db);
  if (bytes == 0 && seen > 0) throw std::runtime_error("enumerate");
  return seen;
}

int64_t PeerAdd(sqlite3 *db, const BookEntry &person) {
  sqlite3_stmt *insert = Prepare(db, kInsertEntry);
  InsertEntry(insert, 0, person);
  sqlite3_finalize(insert);
  return sqlite3_last_insert_rowid(db);
}

void PeerImport(sqlite3 *db, const std::vector<BookEntry> &persons) {
  Exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt *insert = Prepare(db, kInsertEntry);
  for (const BookEntry &person : persons) InsertEntry(insert, 0, person);
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
}

void PeerRemove(sqlite3 *db, int64_t id) {
  sqlite3_stmt *remove = Prepare(db, "DELETE FROM entry WHERE id=?");
  sqlite3_bind_int64(remove, 1, id);
  Check(db, sqlite3_step(remove), "remove");
  sqlite3_finalize(remove);
}

void PeerDeleteAt(sqlite3 *db, int index, DeletedRow *saved) {
  Exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt *find = Prepare(db,
                               "SELECT id, is_group, sort_offset, name, sort_word, address, "
                               "comment FROM entry ORDER BY sort_word COLLATE NOCASE "
                               "LIMIT 1 OFFSET ?");
  sqlite3_bind_int(find, 1, index);
  if (sqlite3_step(find) != SQLITE_ROW) throw std::runtime_error("no row at index");
  saved->id = sqlite3_column_int64(find, 0);
  saved->isGroup = sqlite3_column_int(find, 1);
  saved->sortOffset = sqlite3_column_int(find, 2);
  saved->text.clear();
  for (int c = 3; c <= 6; ++c) {
    const unsigned char *text = sqlite3_column_text(find, c);
    saved->text.push_back(text == nullptr ? "" : reinterpret_cast<const char *>(text));
  }
  sqlite3_finalize(find);
  sqlite3_stmt *memberships =
      Prepare(db, "SELECT group_id, position FROM member WHERE member_id=?");
  sqlite3_bind_int64(memberships, 1, saved->id);
  saved->memberships.clear();
  while (sqlite3_step(memberships) == SQLITE_ROW) {
    saved->memberships.emplace_back(sqlite3_column_int64(memberships, 0),
                                    sqlite3_column_int64(memberships, 1));
  }
  sqlite3_finalize(memberships);
  sqlite3_stmt *remove = Prepare(db, "DELETE FROM entry WHERE id=?");
  sqlite3_bind_int64(remove, 1, saved->id);
  Check(db, sqlite3_step(remove), "delete entry");
  sqlite3_finalize(remove);
  sqlite3_stmt *unlink = Prepare(db, "DELETE FROM member WHERE member_id=?");
  sqlite3_bind_int64(unlink, 1, saved->id);
  Check(db, sqlite3_step(unlink), "delete memberships");
  sqlite3_finalize(unlink);
  Exec(db, "COMMIT");
}

void PeerRestore(sqlite3 *db, const DeletedRow &row) {
  Exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt *insert = Prepare(db,
                                 "INSERT INTO entry(id, is_group, sort_offset, name, sort_word, "
                                 "address, comment) VALUES(?,?,?,?,?,?,?)");
  sqlite3_bind_int64(insert, 1, row.id);
  sqlite3_bind_int(insert, 2, row.isGroup);
  sqlite3_bind_int(insert, 3, row.sortOffset);
  for (int k = 0; k < 4; ++k) BindText(insert, 4 + k, row.text[static_cast<size_t>(k)]);
  Check(db, sqlite3_step(insert), "restore");
  sqlite3_finalize(insert);
  sqlite3_stmt *member = Prepare(db, "INSERT INTO member VALUES(?,?,?)");
  for (const auto &[group, position] : row.memberships) {
    sqlite3_bind_int64(member, 1, group);
    sqlite3_bind_int64(member, 2, position);
    sqlite3_bind_int64(member, 3, row.id);
    Check(db, sqlite3_step(member), "restore member");
    sqlite3_reset(member);
  }
  sqlite3_finalize(member);
  Exec(db, "COMMIT");
}

int PeerExpand(sqlite3 *db, const std::string &name, bool recurse) {
  sqlite3_stmt *find =
      Prepare(db, "SELECT id FROM entry WHERE is_group=1 AND name=? COLLATE NOCASE");
  BindText(find, 1, name);
  int64_t group = sqlite3_step(find) == SQLITE_ROW ? sqlite3_column_int64(find, 0) : 0;
  sqlite3_finalize(find);
  if (group == 0) return 0;
  sqlite3_stmt *members = Prepare(db,
                                  "SELECT e.is_group, e.sort_offset, e.name, "
                                  "CASE e.is_group WHEN 1 THEN '' ELSE e.address END, e.comment, "
                                  "e.id FROM member m JOIN entry e ON e.id=m.member_id "
                                  "WHERE m.group_id=? ORDER BY m.position");
  // One level of members: an item each, or for a nested group that is to be
  // flattened, its ID.
  struct Row {
    Item *item;
    int64_t nested;
  };
  struct Frame {
    int64_t id;
    std::vector<Row> rows;
    size_t next;
  };
  auto load = [&](int64_t id) {
    Frame frame{id, {}, 0};
    sqlite3_bind_int64(members, 1, id);
    while (sqlite3_step(members) == SQLITE_ROW) {
      if (recurse && sqlite3_column_int(members, 0) != 0) {
        frame.rows.push_back({nullptr, sqlite3_column_int64(members, 5)});
      } else {
        frame.rows.push_back({ItemFromRow(members), 0});
      }
    }
    sqlite3_reset(members);
    return frame;
  };
  Item *first = nullptr;
  Item **tail = &first;
  int count = 0;
  // Depth first, so nested members stand in place of their group; a group
  // already on the path is skipped.
  std::vector<Frame> frames;
  frames.push_back(load(group));
  while (!frames.empty()) {
    Frame &frame = frames.back();
    if (frame.next == frame.rows.size()) {
      frames.pop_back();
      continue;
    }
    Row row = frame.rows[frame.next++];
    if (row.item != nullptr) {
      *tail = row.item;
      tail = &row.item->next;
      ++count;
      continue;
    }
    bool onPath = false;
    for (const Frame &f : frames) onPath = onPath || f.id == row.nested;
    if (!onPath) frames.push_back(load(row.nested));
  }
  sqlite3_finalize(members);
  while (first != nullptr) {
    Item *next = first->next;
    FreeItem(first);
    first = next;
  }
  return count;
}

}  // namespace bench
