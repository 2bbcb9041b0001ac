// One run measures abm, the SQLite peer (synchronous FULL and NORMAL) and the
// file-system floor side by side on seeded books of 256, 1024 and 4095
// entries, with and without 60 groups.  Names read op/system/variant/size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "abm.h"
#include "api/changes.h"
#include "books.h"
#include "floor.h"
#include "frame/frame.h"
#include "memory/memory.h"
#include "platform/platform.h"
#include "sqlite_peer.h"
#include "store/bookfile.h"

namespace {

using bench::Book;
using bench::BookEntry;
using bench::Sync;

const size_t kSizes[] = {256, 1024, 4095};
constexpr size_t kFull = 4095;
constexpr int kChangeIterations = 10;
// The disk's flush time swings by a third from one repetition to the next,
// so single changes take many repetitions for their medians to hold still.
constexpr int kChangeRepetitions = 60;
constexpr int kEnumerateRepetitions = 25;

struct Fixture {
  size_t size;
  bool groups;
  std::string variant;
  Book book;
  std::vector<uint8_t> image;
  std::vector<uint8_t> reversed;
  // One entry short of `size`, for additions: a full book refuses them.
  Book smaller;
  std::vector<uint8_t> smallerImage;
  std::string root;
};

std::string g_root;

long MinorFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

std::string NewDir(const Fixture &fixture, const std::string &name) {
  std::string dir = fixture.root + "/" + name;
  std::filesystem::create_directory(dir);
  return dir;
}

std::string BookPath(const std::string &dir) { return dir + "/ADDRBOOK.DAT"; }

// Bytes one entry adds to or takes from the file, for the floor's images.
size_t PersonBytes(const BookEntry &person) {
  return 2 + 1 + person.name.size() + 1 + person.address.size() + 1 + person.comment.size();
}

ABMInstance *Open(const std::string &dir) {
  ABMInstance *instance = nullptr;
  if (ABMInitialize(&instance, dir.c_str()) != 1) throw std::runtime_error("ABMInitialize");
  return instance;
}

ABMViewHandle View(ABMInstance *instance) {
  ABMViewHandle view = ABMInitView(instance, 1);
  if (view == nullptr) throw std::runtime_error("ABMInitView");
  return view;
}

void Add(ABMInstance *instance, const BookEntry &person) {
  if (ABMAddItem(instance, person.name.c_str(), person.address.c_str(), person.comment.c_str()) !=
      1) {
    throw std::runtime_error("ABMAddItem");
  }
}

// --- abm -----------------------------------------------------------------

// Page faults per cold enumeration show whether the heap a closed book gave
// back had to be faulted in again.
void AbmEnumerate(benchmark::State &state, const Fixture *f) {
  std::string dir = NewDir(*f, "abm-enumerate");
  bench::WritePlain(BookPath(dir), f->image);
  long faults = MinorFaults();
  for (auto _ : state) {
    ABMInstance *instance = Open(dir);
    ABMViewHandle view = View(instance);
    int count = ABMGetViewCount(view);
    for (int i = 0; i < count; ++i) {
      ABMItem *item = ABMGetViewItem(view, i);
      benchmark::DoNotOptimize(item);
      ABMFreeItem(item);
    }
    ABMFreeView(view);
    ABMTerminate(instance);
    if (count != static_cast<int>(f->size)) throw std::runtime_error("count");
  }
  state.counters["faults"] =
      static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
}

// Position of a person at or after `from` in an all-entries view.
int PersonAtOrAfter(ABMViewHandle view, int from) {
  for (int index = from;; ++index) {
    ABMItem *item = ABMGetViewItem(view, index);
    if (item == nullptr) throw std::runtime_error("no person in the book");
    bool person = item->isGroup == 0;
    ABMFreeItem(item);
    if (person) return index;
  }
}

// Index of a person in the middle of the book, and the person, so that a
// deletion of it can be undone by adding it again.
int MiddlePerson(const Fixture *f, ABMViewHandle view, BookEntry *person) {
  int index = PersonAtOrAfter(view, static_cast<int>(f->size / 2));
  ABMItem *item = ABMGetViewItem(view, index);
  person->name = f->book.entries[static_cast<size_t>(index)].name;
  person->address = item->address;
  person->comment = item->comment;
  ABMFreeItem(item);
  return index;
}

// Where an addition of `person` stands in `book` (which the additions leave
// as it was): ahead of the first entry whose sort word is not smaller.
int PlaceOf(const bench::Book &book, const BookEntry &person) {
  const char *word = person.display.c_str() + person.sortOffset;
  size_t low = 0, high = book.entries.size();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    const BookEntry &entry = book.entries[middle];
    if (PlatCompareNoCase(entry.display.c_str() + entry.sortOffset, word) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return static_cast<int>(low);
}

// A person to add that has no address of the book's, made unmeasured.
BookEntry AddedPerson(benchmark::State *state, uint32_t serial) {
  state->PauseTiming();
  BookEntry person = bench::NewPerson(serial);
  person.address = "added." + person.address;
  state->ResumeTiming();
  return person;
}

// Deletes `person`, just added to the book one entry short of the
// fixture's size, through `view`.
void TakeBack(const Fixture *f, ABMViewHandle view, const BookEntry &person) {
  int index = PlaceOf(f->smaller, person);
  ABMItem *item = ABMGetViewItem(view, index);
  bool found = item != nullptr && person.address == item->address;
  ABMFreeItem(item);
  if (!found || ABMDeleteViewItem(view, index) != 1) throw std::runtime_error("ABMDeleteViewItem");
}

// Each measured change is undone by the opposite change, outside the
// measurement, so that every measured save follows one save like it (as
// the floor's replacements do) and no other write-back is pending.
// A change right after a save of its own, as each of these is, compares the
// file's bytes under the lock: the stamp is too fresh to trust.
void AbmAdd(benchmark::State &state, const Fixture *f, bool withView) {
  std::string dir = NewDir(*f, withView ? "abm-add-view" : "abm-add");
  bench::WritePlain(BookPath(dir), f->smallerImage);
  ABMInstance *instance = Open(dir);
  ABMViewHandle view = withView ? View(instance) : nullptr;
  uint32_t serial = 0;
  for (auto _ : state) {
    BookEntry person = AddedPerson(&state, serial++);
    Add(instance, person);
    state.PauseTiming();
    // The undo finds the addition by where it sorts rather than by reading
    // the whole view, which would leave the caches to abm's measured change
    // colder than the floor's.
    ABMViewHandle undo = withView ? view : View(instance);
    TakeBack(f, undo, person);
    if (!withView) ABMFreeView(undo);
    state.ResumeTiming();
  }
  if (view != nullptr) ABMFreeView(view);
  ABMTerminate(instance);
}

// The check every change makes under the lock before it changes anything:
// read the file and compare it with the image the book remembers.  The book
// is unchanged, so nothing is decoded.
void AbmRefreshCheck(benchmark::State &state, const Fixture *f) {
  std::string dir = NewDir(*f, "abm-refresh-check");
  bench::WritePlain(BookPath(dir), f->image);
  ABMInstance *instance = Open(dir);
  ABMFreeView(View(instance));  // the list and its image stay
  long decodes = BookDecodes();
  for (auto _ : state) {
    ABMBook *book = BeginBookCall(instance);
    if (RefreshBook(book, kCompareBytes) != kLoadOk) throw std::runtime_error("RefreshBook");
    EndBookCall(instance);
  }
  if (BookDecodes() != decodes) throw std::runtime_error("an unchanged book was decoded");
  ABMTerminate(instance);
}

void AbmDelete(benchmark::State &state, const Fixture *f) {
  std::string dir = NewDir(*f, "abm-delete");
  bench::WritePlain(BookPath(dir), f->image);
  ABMInstance *instance = Open(dir);
  ABMViewHandle view = View(instance);
  BookEntry person;
  int index = MiddlePerson(f, view, &person);
  for (auto _ : state) {
    if (ABMDeleteViewItem(view, index) != 1) throw std::runtime_error("ABMDeleteViewItem");
    state.PauseTiming();
    Add(instance, person);
    state.ResumeTiming();
  }
  ABMFreeView(view);
  ABMTerminate(instance);
}

void AbmExpand(benchmark::State &state, const Fixture *f, int recurse) {
  std::string dir = NewDir(*f, recurse ? "abm-expand-flat" : "abm-expand");
  bench::WritePlain(BookPath(dir), f->image);
  ABMInstance *instance = Open(dir);
  ABMViewHandle view = View(instance);  // keeps the book loaded
  std::string name = f->book.entries[f->book.largestGroup].display;
  int items = 0;
  for (auto _ : state) {
    ABMGroupItem *first = ABMExpandGroup(instance, name.c_str(), recurse);
    items = 0;
    for (ABMGroupItem *item = first; item != nullptr; item = item->next) ++items;
    ABMFreeGroup(first);
  }
  state.counters["items"] = items;
  ABMFreeView(view);
  ABMTerminate(instance);
}

void AbmLoadReversed(benchmark::State &state, const Fixture *f) {
  std::string dir = NewDir(*f, "abm-reversed");
  bench::WritePlain(BookPath(dir), f->reversed);
  for (auto _ : state) {
    ABMInstance *instance = Open(dir);
    ABMViewHandle view = View(instance);
    ABMFreeView(view);
    ABMTerminate(instance);
  }
}

void AbmFill(benchmark::State &state, const Fixture *f) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = NewDir(*f, "abm-fill");
    state.ResumeTiming();
    ABMInstance *instance = Open(dir);
    for (uint32_t i = 0; i < kFull; ++i) Add(instance, bench::NewPerson(i));
    ABMTerminate(instance);
    state.PauseTiming();
    bench::RemoveTree(dir);
    state.ResumeTiming();
  }
}

// One change set adding every person of an import, into an empty book.
void AbmImport(benchmark::State &state, const Fixture *f) {
  std::vector<BookEntry> persons;
  for (uint32_t i = 0; i < kFull; ++i) persons.push_back(bench::NewPerson(i));
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = NewDir(*f, "abm-import");
    state.ResumeTiming();
    ABMInstance *instance = Open(dir);
    ABMChanges *changes = BeginChanges(instance, nullptr);
    for (const BookEntry &person : persons) {
      if (ChangesAddPerson(changes, person.name.c_str(), person.address.c_str(),
                           person.comment.c_str(), nullptr) != kChangeOk) {
        throw std::runtime_error("ChangesAddPerson");
      }
    }
    if (CommitChanges(changes) != kChangeOk) throw std::runtime_error("CommitChanges");
    ABMTerminate(instance);
    state.PauseTiming();
    bench::RemoveTree(dir);
    state.ResumeTiming();
  }
}

// A deletion with no view open between calls: the view is made for it and
// freed after it.
void AbmDeleteNoView(benchmark::State &state, const Fixture *f) {
  std::string dir = NewDir(*f, "abm-delete-noview");
  bench::WritePlain(BookPath(dir), f->image);
  ABMInstance *instance = Open(dir);
  ABMViewHandle probe = View(instance);
  BookEntry person;
  int index = MiddlePerson(f, probe, &person);
  ABMFreeView(probe);
  for (auto _ : state) {
    ABMViewHandle view = View(instance);
    if (ABMDeleteViewItem(view, index) != 1) throw std::runtime_error("ABMDeleteViewItem");
    ABMFreeView(view);
    state.PauseTiming();
    Add(instance, person);
    state.ResumeTiming();
  }
  ABMTerminate(instance);
}

// Heap a loaded book takes beyond a loaded empty one (malloc's own view,
// chunk overhead included), and the memory-service blocks it holds.  The
// blocks kept between opens are given back to the heap before each side is
// measured, so that the book's own heap is what the figure shows; what its
// close then keeps is reported beside it.
void AbmHeap(benchmark::State &state, const Fixture *f) {
  std::string empty = NewDir(*f, "abm-heap-empty");
  std::string full = NewDir(*f, "abm-heap-book");
  bench::WritePlain(BookPath(full), f->image);
  double bytes = 0;
  double blocks = 0;
  double kept = 0;
  for (auto _ : state) {
    PlatReleaseBlockReserve();
    size_t m0 = mallinfo2().uordblks;
    ABMInstance *a = Open(empty);
    ABMViewHandle va = View(a);
    size_t m1 = mallinfo2().uordblks;
    long b1 = MemBlocksOutstanding();
    ABMFreeView(va);
    ABMTerminate(a);
    PlatReleaseBlockReserve();
    size_t m2 = mallinfo2().uordblks;
    ABMInstance *b = Open(full);
    ABMViewHandle vb = View(b);
    size_t m3 = mallinfo2().uordblks;
    long b3 = MemBlocksOutstanding();
    ABMFreeView(vb);
    ABMTerminate(b);
    kept = static_cast<double>(PlatBlockReserveBytes());
    bytes = static_cast<double>(m3 - m2) - static_cast<double>(m1 - m0);
    blocks = static_cast<double>(b3 - b1);
  }
  state.counters["heap_bytes"] = bytes;
  state.counters["blocks"] = blocks;
  state.counters["kept_bytes"] = kept;
}

// --- SQLite ----------------------------------------------------------------

std::string PeerPath(const Fixture &f, const std::string &name, bool smaller = false) {
  std::string path = f.root + "/" + name + ".db";
  // The benchmark function runs more than once; each run starts afresh.
  for (const char *suffix : {"", "-wal", "-shm"}) bench::RemoveTree(path + suffix);
  bench::PeerCreate(path, smaller ? f.smaller : f.book);
  return path;
}

const char *SyncName(Sync sync) { return sync == Sync::kFull ? "full" : "normal"; }

void PeerEnumerate(benchmark::State &state, const Fixture *f, Sync sync) {
  std::string path = PeerPath(*f, std::string("enumerate-") + SyncName(sync));
  for (auto _ : state) {
    sqlite3 *db = bench::PeerOpen(path, sync);
    if (bench::PeerEnumerate(db) != static_cast<int>(f->size)) throw std::runtime_error("count");
    bench::PeerClose(db);
  }
}

// The lean reader opens the database afresh each time, as a cold
// enumeration opens the book.
void PeerEnumerateLean(benchmark::State &state, const Fixture *f) {
  std::string path = PeerPath(*f, "enumerate-lean");
  for (auto _ : state) {
    if (bench::PeerEnumerateLean(path) != static_cast<int>(f->size)) {
      throw std::runtime_error("count");
    }
  }
}

void PeerAdd(benchmark::State &state, const Fixture *f, Sync sync, bool withView) {
  std::string path =
      PeerPath(*f, std::string("add-") + SyncName(sync) + (withView ? "-view" : ""), true);
  sqlite3 *db = bench::PeerOpen(path, sync);
  uint32_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BookEntry person = bench::NewPerson(serial++);
    state.ResumeTiming();
    int64_t id = bench::PeerAdd(db, person);
    state.PauseTiming();
    bench::PeerRemove(db, id);
    state.ResumeTiming();
  }
  bench::PeerClose(db);
}

void PeerDelete(benchmark::State &state, const Fixture *f, Sync sync) {
  std::string path = PeerPath(*f, std::string("delete-") + SyncName(sync));
  sqlite3 *db = bench::PeerOpen(path, sync);
  int index = static_cast<int>(f->size / 2);
  bench::DeletedRow saved;
  for (auto _ : state) {
    bench::PeerDeleteAt(db, index, &saved);
    state.PauseTiming();
    bench::PeerRestore(db, saved);
    state.ResumeTiming();
  }
  bench::PeerClose(db);
}

void PeerExpand(benchmark::State &state, const Fixture *f, Sync sync, bool recurse) {
  std::string path =
      PeerPath(*f, std::string("expand-") + SyncName(sync) + (recurse ? "-flat" : ""));
  sqlite3 *db = bench::PeerOpen(path, sync);
  std::string name = f->book.entries[f->book.largestGroup].display;
  int items = 0;
  for (auto _ : state) items = bench::PeerExpand(db, name, recurse);
  state.counters["items"] = items;
  bench::PeerClose(db);
}

// 4095 persons into an empty database: a transaction each, or all in one
// (an import).
void PeerFill(benchmark::State &state, const Fixture *f, Sync sync, bool oneTransaction) {
  std::vector<BookEntry> persons;
  for (uint32_t i = 0; i < kFull; ++i) persons.push_back(bench::NewPerson(i));
  Book empty;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = f->root + (oneTransaction ? "/import-" : "/fill-") + SyncName(sync) +
                       std::to_string(round++) + ".db";
    bench::PeerCreate(path, empty);
    sqlite3 *db = bench::PeerOpen(path, sync);
    state.ResumeTiming();
    if (oneTransaction) {
      bench::PeerImport(db, persons);
    } else {
      for (uint32_t i = 0; i < kFull; ++i) bench::PeerAdd(db, bench::NewPerson(i));
    }
    state.PauseTiming();
    bench::PeerClose(db);
    for (const char *suffix : {"", "-wal", "-shm"}) bench::RemoveTree(path + suffix);
    state.ResumeTiming();
  }
}

// --- The floor ----------------------------------------------------------------

void FloorRead(benchmark::State &state, const Fixture *f, bool reversedFile) {
  std::string dir = NewDir(*f, reversedFile ? "floor-reversed" : "floor-read");
  bench::WritePlain(BookPath(dir), reversedFile ? f->reversed : f->image);
  std::vector<uint8_t> buffer;
  for (auto _ : state) benchmark::DoNotOptimize(bench::FloorRead(BookPath(dir), &buffer));
}

// A change: read the image (when no view holds the book) and replace the
// file with one of `delta` bytes more.
void FloorChange(benchmark::State &state, const Fixture *f, bool read, long delta,
                 bool flushDirectory) {
  const std::vector<uint8_t> &before = delta > 0 ? f->smallerImage : f->image;
  std::string dir = NewDir(*f, std::string("floor-change") + (read ? "-read" : "") +
                                   std::to_string(delta) + (flushDirectory ? "-dir" : ""));
  bench::WritePlain(BookPath(dir), before);
  std::vector<uint8_t> next(before);
  next.resize(static_cast<size_t>(static_cast<long>(next.size()) + delta), 'x');
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    if (read) bench::FloorRead(BookPath(dir), &buffer);
    bench::FloorReplace(dir, BookPath(dir), next.data(), next.size(), flushDirectory);
  }
}

void FloorFill(benchmark::State &state, const Fixture *f, bool flushDirectory) {
  std::vector<uint8_t> image(3, 0);
  for (uint32_t i = 0; i < kFull; ++i)
    image.resize(image.size() + PersonBytes(bench::NewPerson(i)), 'x');
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = NewDir(*f, flushDirectory ? "floor-fill-dir" : "floor-fill");
    state.ResumeTiming();
    size_t size = 3;
    for (uint32_t i = 0; i < kFull; ++i) {
      if (i > 0) bench::FloorRead(BookPath(dir), &buffer);
      size += PersonBytes(bench::NewPerson(i));
      bench::FloorReplace(dir, BookPath(dir), image.data(), size, flushDirectory);
    }
    state.PauseTiming();
    bench::RemoveTree(dir);
    state.ResumeTiming();
  }
}

// An import's floor: the final image written once into an empty directory.
void FloorImport(benchmark::State &state, const Fixture *f, bool flushDirectory) {
  size_t size = 3;
  for (uint32_t i = 0; i < kFull; ++i) size += PersonBytes(bench::NewPerson(i));
  std::vector<uint8_t> image(size, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = NewDir(*f, flushDirectory ? "floor-import-dir" : "floor-import");
    state.ResumeTiming();
    bench::FloorReplace(dir, BookPath(dir), image.data(), image.size(), flushDirectory);
    state.PauseTiming();
    bench::RemoveTree(dir);
    state.ResumeTiming();
  }
}

// --- The tool, whole commands ------------------------------------------------

// The abm tool named by $ABM_BENCH_TOOL, run to its end with its output
// thrown away; the rows are left out when it is not set.
const char *g_tool;

// `configHome`, when given, is the tool's XDG_CONFIG_HOME, in place of
// the caller's.
void RunTool(const std::vector<std::string> &arguments, const std::string &configHome = "") {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(g_tool));
  for (const std::string &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> variables;
  for (char **variable = environ; *variable != nullptr; ++variable) {
    std::string text = *variable;
    if (configHome.empty() ||
        (text.rfind("XDG_CONFIG_HOME=", 0) != 0 && text.rfind("ABM_DIR=", 0) != 0))
      variables.push_back(text);
  }
  if (!configHome.empty()) variables.push_back("XDG_CONFIG_HOME=" + configHome);
  std::vector<char *> envp;
  for (std::string &variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  int spawned = posix_spawn(&child, g_tool, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("abm " + arguments.back() + " failed");
  }
}

// `abm import` of 4095 persons from a CSV file into an empty book.
void ToolImport(benchmark::State &state, const Fixture *f) {
  std::string csv = f->root + "/import.csv";
  {
    std::ofstream out(csv);
    out << "Name,E-mail Address,Notes\n";
    for (uint32_t i = 0; i < kFull; ++i) {
      BookEntry person = bench::NewPerson(i);
      out << person.display << "," << person.address << "," << person.comment << "\n";
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = NewDir(*f, "tool-import");
    state.ResumeTiming();
    RunTool({"-C", dir, "import", csv});
    state.PauseTiming();
    bench::RemoveTree(dir);
    state.ResumeTiming();
  }
}

// `abm list` of a 4095-entry book.
void ToolList(benchmark::State &state, const Fixture *f) {
  std::string dir = NewDir(*f, "tool-list");
  bench::WritePlain(BookPath(dir), f->image);
  for (auto _ : state) RunTool({"-C", dir, "list"});
}

// `abm query` of a mail client over `books` configured books of 4095
// entries each: one book, or three searched together.
void ToolQuery(benchmark::State &state, const Fixture *f, int books) {
  std::string configHome = f->root + "/query-config-" + std::to_string(books);
  std::filesystem::create_directories(configHome + "/abm");
  std::ofstream config(configHome + "/abm/config");
  for (int k = 0; k < books; ++k) {
    std::string dir = NewDir(*f, "tool-query-" + std::to_string(books) + "-" + std::to_string(k));
    bench::WritePlain(BookPath(dir), f->image);
    config << "[book" << k << "]\ndirectory = " << dir << "\n";
  }
  config.close();
  for (auto _ : state) RunTool({"query", "school"}, configHome);
}

// `abm export` of a 4095-entry book in one format.
void ToolExport(benchmark::State &state, const Fixture *f, const char *format) {
  std::string dir = NewDir(*f, std::string("tool-export-") + format);
  bench::WritePlain(BookPath(dir), f->image);
  for (auto _ : state) RunTool({"-C", dir, "export", "--format", format});
}

// `abm add` of one person into a book one entry short of full; the
// addition is taken back, unmeasured, through the library.
void ToolAdd(benchmark::State &state, const Fixture *f) {
  std::string dir = NewDir(*f, "tool-add");
  bench::WritePlain(BookPath(dir), f->smallerImage);
  uint32_t serial = 0;
  for (auto _ : state) {
    BookEntry person = AddedPerson(&state, serial++);
    RunTool({"-C", dir, "add", person.name, person.address});
    state.PauseTiming();
    ABMInstance *instance = Open(dir);
    ABMViewHandle view = View(instance);
    TakeBack(f, view, person);
    ABMFreeView(view);
    ABMTerminate(instance);
    state.ResumeTiming();
  }
}

// `abm --version`: what starting the program costs.
void ToolVersion(benchmark::State &state, const Fixture *) {
  for (auto _ : state) RunTool({"--version"});
}

// `abm query` on a crafted book: a ring of 4094 groups R0000..R4093, each
// naming the next group and the one person, so that flattening any of them
// lists that person 4094 times.  The term matches `matching` groups, all of
// one nest, which the query flattens once.
void ToolQueryRing(benchmark::State &state, const Fixture *f, int matching) {
  constexpr uint16_t kGroups = 4094;
  std::vector<uint8_t> image = {0x02, static_cast<uint8_t>((kGroups + 1) & 0xFF),
                                static_cast<uint8_t>((kGroups + 1) >> 8)};
  auto word = [&](uint16_t value) {
    image.push_back(static_cast<uint8_t>(value & 0xFF));
    image.push_back(static_cast<uint8_t>(value >> 8));
  };
  auto text = [&](const std::string &value) {
    image.push_back(static_cast<uint8_t>(value.size()));
    image.insert(image.end(), value.begin(), value.end());
  };
  // Sorted as a save writes it: "Person" after the groups' "R...".
  for (uint16_t g = 0; g < kGroups; ++g) {
    char name[8];
    snprintf(name, sizeof name, "R%04u", static_cast<unsigned>(g));
    word(static_cast<uint16_t>((g + 1) | 0x8000));
    text(name);
    image.push_back(2);
    word(static_cast<uint16_t>((g + 1) % kGroups + 1));
    word(kGroups + 1);
    text("");
  }
  word(kGroups + 1);
  text("Solo");
  text("solo@example.org");
  text("");
  std::string dir = NewDir(*f, "tool-query-ring-" + std::to_string(matching));
  bench::WritePlain(BookPath(dir), image);
  // "R1" names R1000..R1999; "R" names every group.
  std::string term = matching == kGroups ? "R" : "R1";
  for (auto _ : state) RunTool({"-C", dir, "query", term});
}

// --- Registration ------------------------------------------------------------

std::vector<std::unique_ptr<Fixture>> g_fixtures;

template <typename Function, typename... Args>
benchmark::internal::Benchmark *Register(const std::string &op, const std::string &system,
                                         const Fixture *f, Function function, Args... args) {
  std::string name = op + "/" + system + "/" + f->variant + "/" + std::to_string(f->size);
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [=](benchmark::State &state) { function(state, f, args...); })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

void RegisterAll() {
  for (bool groups : {false, true}) {
    for (size_t size : kSizes) {
      auto fixture = std::make_unique<Fixture>();
      fixture->size = size;
      fixture->groups = groups;
      fixture->variant = groups ? "groups" : "persons";
      fixture->book = bench::MakeBook(size, groups);
      fixture->image = bench::Image(fixture->book);
      fixture->reversed = bench::Image(fixture->book, true);
      fixture->smaller = bench::MakeBook(size - 1, groups);
      fixture->smallerImage = bench::Image(fixture->smaller);
      fixture->root = g_root + "/" + fixture->variant + "-" + std::to_string(size);
      std::filesystem::create_directory(fixture->root);
      g_fixtures.push_back(std::move(fixture));
    }
  }
  for (const auto &owned : g_fixtures) {
    const Fixture *f = owned.get();
    long added = static_cast<long>(PersonBytes(bench::NewPerson(0)));
    // Enumerations take many short repetitions: a slow spell of the machine
    // then falls on a few repetitions of each size rather than on most of
    // one, which moved the growth from 1024 to 4095 entries by a third.
    auto enumeration = [](benchmark::internal::Benchmark *b) {
      b->Repetitions(kEnumerateRepetitions)->MinTime(0.06);
    };
    enumeration(Register("enumerate", "abm", f, AbmEnumerate));
    enumeration(Register("enumerate", "sqlite_full", f, PeerEnumerate, Sync::kFull));
    enumeration(Register("enumerate", "sqlite_normal", f, PeerEnumerate, Sync::kNormal));
    enumeration(Register("enumerate", "floor", f, FloorRead, false));
    enumeration(Register("enumerate", "sqlite_lean", f, PeerEnumerateLean));

    // Single changes run a fixed count per repetition, with many
    // repetitions interleaved for steady medians.
    auto change = [](benchmark::internal::Benchmark *b) {
      b->Iterations(kChangeIterations)->Repetitions(kChangeRepetitions);
    };
    change(Register("add_noview", "abm", f, AbmAdd, false));
    Register("add_noview", "sqlite_full", f, PeerAdd, Sync::kFull, false);
    Register("add_noview", "sqlite_normal", f, PeerAdd, Sync::kNormal, false);
    change(Register("add_noview", "floor", f, FloorChange, true, added, false));
    change(Register("add_noview", "floor_dirsync", f, FloorChange, true, added, true));

    change(Register("add_view", "abm", f, AbmAdd, true));
    Register("add_view", "sqlite_full", f, PeerAdd, Sync::kFull, true);
    Register("add_view", "sqlite_normal", f, PeerAdd, Sync::kNormal, true);
    change(Register("add_view", "floor", f, FloorChange, false, added, false));
    change(Register("add_view", "floor_dirsync", f, FloorChange, false, added, true));

    Register("refresh_check", "abm", f, AbmRefreshCheck);
    Register("refresh_check", "floor", f, FloorRead, false);
    change(Register("delete_noview", "abm", f, AbmDeleteNoView));
    change(Register("delete_noview", "floor", f, FloorChange, true, -added, false));
    change(Register("delete_noview", "floor_dirsync", f, FloorChange, true, -added, true));

    change(Register("delete_view", "abm", f, AbmDelete));
    Register("delete_view", "sqlite_full", f, PeerDelete, Sync::kFull);
    Register("delete_view", "sqlite_normal", f, PeerDelete, Sync::kNormal);
    change(Register("delete_view", "floor", f, FloorChange, false, -added, false));
    change(Register("delete_view", "floor_dirsync", f, FloorChange, false, -added, true));

    if (f->groups) {
      Register("expand_one", "abm", f, AbmExpand, 0);
      Register("expand_one", "sqlite_full", f, PeerExpand, Sync::kFull, false);
      Register("expand_one", "sqlite_normal", f, PeerExpand, Sync::kNormal, false);
      Register("expand_flat", "abm", f, AbmExpand, 1);
      Register("expand_flat", "sqlite_full", f, PeerExpand, Sync::kFull, true);
      Register("expand_flat", "sqlite_normal", f, PeerExpand, Sync::kNormal, true);
    }

    Register("load_reversed", "abm", f, AbmLoadReversed);
    Register("load_reversed", "floor", f, FloorRead, true);

    if (f->size == kFull) Register("heap", "abm", f, AbmHeap)->Iterations(1)->Repetitions(1);
    if (f->size == kFull && !f->groups && g_tool != nullptr) {
      Register("tool_import", "abm", f, ToolImport)->Repetitions(kChangeRepetitions);
      Register("tool_list", "abm", f, ToolList)->Repetitions(kChangeRepetitions);
      Register("tool_query_one", "abm", f, ToolQuery, 1)->Repetitions(kChangeRepetitions);
      Register("tool_query_three", "abm", f, ToolQuery, 3)->Repetitions(kChangeRepetitions);
      Register("tool_add", "abm", f, ToolAdd)
          ->Iterations(kChangeIterations)
          ->Repetitions(kChangeRepetitions);
      Register("tool_version", "abm", f, ToolVersion)->Repetitions(kChangeRepetitions);
      Register("tool_query_ring1000", "abm", f, ToolQueryRing, 1000)->Repetitions(3);
      Register("tool_query_ring4094", "abm", f, ToolQueryRing, 4094)->Repetitions(3);
    }
    if (f->size == kFull && g_tool != nullptr) {
      for (const char *format : {"vcard", "csv", "json", "mutt"}) {
        Register(std::string("tool_export_") + format, "abm", f, ToolExport, format)
            ->Repetitions(kEnumerateRepetitions);
      }
    }
    if (f->size == kFull && !f->groups) {
      Register("import", "abm", f, AbmImport);
      Register("import", "sqlite_full", f, PeerFill, Sync::kFull, true);
      Register("import", "sqlite_normal", f, PeerFill, Sync::kNormal, true);
      Register("import", "floor", f, FloorImport, false);
      Register("import", "floor_dirsync", f, FloorImport, true);
      Register("fill", "abm", f, AbmFill)->Iterations(1)->Repetitions(1);
      Register("fill", "sqlite_full", f, PeerFill, Sync::kFull, false)
          ->Iterations(1)
          ->Repetitions(1);
      Register("fill", "sqlite_normal", f, PeerFill, Sync::kNormal, false)
          ->Iterations(1)
          ->Repetitions(1);
      Register("fill", "floor", f, FloorFill, false)->Iterations(1)->Repetitions(1);
      Register("fill", "floor_dirsync", f, FloorFill, true)->Iterations(1)->Repetitions(1);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // The tests' build of the core, for its counters; what the calls cost is
  // measured without its check after every call.
  SetBookAgreementChecks(false);
  g_root = bench::MakeScratchDir();
  g_tool = getenv("ABM_BENCH_TOOL");
  int status = 0;
  try {
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception &error) {
    fprintf(stderr, "abm_bench: %s\n", error.what());
    status = 1;
  }
  benchmark::Shutdown();
  bench::RemoveTree(g_root);
  return status;
}
