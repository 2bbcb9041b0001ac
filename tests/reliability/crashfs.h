// A model of what a power cut may leave on disk.  It is told every change a
// program makes to the files and directories under one root (create, write,
// truncate, rename, unlink, and the flushes), keeps per file and per
// directory what is durable and what was only done, and yields the on-disk
// states a crash at that moment may leave:
//
// - a file's flushed bytes and size are kept;
// - its unflushed changes are kept or lost sector by sector (so a block is
//   lost whole, kept whole or torn), each sector holding one of the contents
//   it had since the last flush, and the size is any size the file had since
//   then or a block boundary between them (bytes never written read as 0);
// - each directory change not yet flushed by a flush of its directory (a new
//   entry, a rename, an unlink) is kept or lost, whole, independently of the
//   others; the kept ones apply in the order they were made.
//
// docs/reliability.md states the rules and why they are the weakest that
// the common file systems give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/book_writer.h"

namespace abmtest {

inline constexpr size_t kCrashBlockSize = 4096;
inline constexpr size_t kCrashSectorSize = 512;

using CrashInode = int;
inline constexpr CrashInode kNoInode = -1;

struct CrashFile {
  Bytes durable;
  std::vector<Bytes> unflushed;  // the content after each change since the flush, oldest first
};

// One unflushed directory change; a crash keeps or loses it whole.
struct CrashDirChange {
  std::string what;                                         // for messages
  std::vector<std::pair<std::string, CrashInode>> effects;  // name -> inode, kNoInode removes
};

struct CrashDirectory {
  std::map<std::string, CrashInode> durable;
  std::map<std::string, CrashInode> current;
  std::vector<CrashDirChange> unflushed;
};

// Paths are relative to the root: "NAME" or "DIR/NAME"; "" is the root.
struct CrashFs {
  std::map<std::string, CrashDirectory> directories;
  std::vector<CrashFile> files;  // by inode
};

// The regular files directly in `directory` (on disk), all durable, as the
// root of a new model.
CrashFs CrashFsFromDirectory(const std::string &directory);
// A model of an empty root directory.
CrashFs CrashFsEmpty();

// The inode a path names now, or kNoInode.
CrashInode CrashFsLookup(const CrashFs &fs, const std::string &path);
bool CrashFsIsDirectory(const CrashFs &fs, const std::string &path);
// What a reader sees in the file now.
const Bytes &CrashFsContent(const CrashFs &fs, CrashInode inode);

// Changes, as the program made them (each after the real call succeeded).
// The ones naming paths return false for a path the model does not hold
// (an unknown directory, a missing source).
bool CrashFsCreate(CrashFs &fs, const std::string &path, CrashInode *inode);  // new empty file
void CrashFsWrite(CrashFs &fs, CrashInode inode, uint64_t offset, const uint8_t *data, size_t size);
void CrashFsTruncate(CrashFs &fs, CrashInode inode, uint64_t size);
bool CrashFsRename(CrashFs &fs, const std::string &from, const std::string &to);
bool CrashFsUnlink(CrashFs &fs, const std::string &path);
void CrashFsFlushFile(CrashFs &fs, CrashInode inode);
bool CrashFsFlushDirectory(CrashFs &fs, const std::string &path);
// True when a crash now can only leave what is there now.
bool CrashFsAllDurable(const CrashFs &fs);

// One crash state: the path and bytes of every file.
using CrashLayout = std::map<std::string, Bytes>;

// The states a crash may leave at one moment, numbered 0..total-1.
struct CrashFileChoices {
  CrashInode inode = kNoInode;
  std::vector<uint64_t> sizes;  // the durable size first
  size_t currentSize = 0;       // index of the size it has now
  Bytes base;                   // content of every sector that has one version
  struct Sector {
    uint64_t index;
    std::vector<Bytes> versions;  // the durable content first
    size_t current = 0;           // index of the content it has now
  };
  std::vector<Sector> sectors;  // the sectors with more than one version
  uint64_t count = 1;           // saturating
  double log10Count = 0;
};
struct CrashNamespace {
  std::map<std::string, CrashInode> entries;
  std::vector<size_t> choices;  // indexes into CrashSpace::files, for the files it names
  uint64_t count = 1;           // saturating
  double log10Count = 0;
};
struct CrashSpace {
  const CrashFs *fs = nullptr;
  std::vector<CrashFileChoices> files;     // files with unflushed content
  std::vector<CrashNamespace> namespaces;  // distinct
  uint64_t total = 0;                      // saturating at UINT64_MAX
  double log10Total = 0;
};
CrashSpace CrashFsSpace(const CrashFs &fs);
// State `index` of the whole enumeration (index < total).
CrashLayout CrashStateAt(const CrashSpace &space, uint64_t index);
// Draw `draw` of a seeded sample: the first draws are, for each namespace,
// the state with every file as flushed and the one with every file as it is
// now; later ones pick a namespace at random, a size, and for each block
// whether it is lost whole, kept whole or torn sector by sector.
CrashLayout CrashStateDrawn(const CrashSpace &space, uint64_t seed, uint64_t draw);

// Writes the layout into `directory` after removing everything there.
bool CrashLayOut(const CrashLayout &layout, const std::string &directory);
uint64_t CrashLayoutHash(const CrashLayout &layout);
std::string DescribeLayout(const CrashLayout &layout);

}  // namespace abmtest
