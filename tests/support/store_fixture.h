// A book opened through the public entry point and held loaded, so tests can
// call the store's internal routines on its list.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "memory/memory.h"
#include "store/book.h"
#include "store/bookfile.h"
#include "store/entries.h"
#include "support/book_writer.h"
#include "support/temp_dir.h"

namespace abmtest {

struct OpenedBook {
  TempDir dir;
  ABMInstance *instance = nullptr;
  ABMBook *book = nullptr;

  // Writes `file` (unless empty) as the book and opens an instance on it;
  // the book is locked for the test's whole length.
  explicit OpenedBook(const Bytes &file = {}) {
    if (!file.empty()) WriteFile(dir.BookPath(), file);
    EXPECT_EQ(ABMInitialize(&instance, dir.path.c_str()), 1);
    book = BeginBookCall(instance);
  }
  ~OpenedBook() {
    if (instance == nullptr) return;
    while (book->loadReferences > 0) ReleaseLoad(instance);
    EndBookCall(instance);
    ABMTerminate(instance);
  }
  LoadResult Load() { return LoadBook(book); }
  // Fills the instance's buffers and inserts a person with `id`.
  ABMEntry *Insert(const char *name, uint16_t id, const char *address = "a",
                   const char *comment = "", uint32_t *position = nullptr) {
    strcpy(instance->name, name);
    strcpy(instance->address, address);
    strcpy(instance->comment, comment);
    return InsertEntry(instance, id, position);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
      names.push_back(entry->displayName);
    }
    return names;
  }
  std::vector<unsigned> Ids() const {
    std::vector<unsigned> ids;
    for (ABMEntry *entry = book->head; entry != nullptr; entry = entry->next) {
      ids.push_back(EntryId(entry));
    }
    return ids;
  }
  Bytes FileBytes() const { return ReadFile(dir.BookPath()); }
};

inline std::vector<uint16_t> Members(const ABMEntry *group) {
  const uint16_t *words = EntryMembers(group);
  return std::vector<uint16_t>(words + 1, words + 1 + words[0]);
}

}  // namespace abmtest
