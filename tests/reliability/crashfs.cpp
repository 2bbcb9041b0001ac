/*
 * Models a root directory in memory as durable state plus an ordered list of pending changes, then
 * numbers and builds the states a crash could leave. Writes and truncations queue whole file
 * images, directory operations queue name effects, and a flush folds the queue into the durable
 * side. CrashFsSpace tries every subset of the pending directory changes, drops repeated
 * namespaces and attaches size and sector choices per file. CrashStateAt decodes an index over
 * that structure and CrashStateDrawn samples it. The space keeps a pointer to the CrashFs, so the
 * model must outlive it and stay unchanged meanwhile.
 */
#include "crashfs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "support/temp_dir.h"

namespace abmtest {

namespace {

namespace stdfs = std::filesystem;

// Cuts at the last slash, so "DIR/NAME" gives "DIR" and "NAME", while a bare "NAME" gives the
// directory "", which is the key of the root.
void SplitPath(const std::string &path, std::string *directory, std::string *name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory->clear();
    *name = path;
  } else {
    *directory = path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// The root case keeps its entries as "NAME" rather than "/NAME", so layout keys equal the paths
// the model was given.
std::string JoinPath(const std::string &directory, const std::string &name) {
  return directory.empty() ? name : directory + "/" + name;
}

// Null means an unknown directory or an empty name. The pointer aims at a std::map node, which
// stays put, so CrashFsRename can compare two results to see whether both paths share a directory.
CrashDirectory *DirectoryOf(CrashFs &fs, const std::string &path, std::string *name) {
  std::string directory;
  SplitPath(path, &directory, name);
  auto found = fs.directories.find(directory);
  if (found == fs.directories.end() || name->empty()) return nullptr;
  return &found->second;
}

// Keeps the rule that `current` equals `durable` with every unflushed change applied in order. The
// change is moved into the queue only after its effects have been read.
void Change(CrashDirectory &directory, CrashDirChange change) {
  for (const auto &[name, inode] : change.effects) {
    if (inode == kNoInode) {
      directory.current.erase(name);
    } else {
      directory.current[name] = inode;
    }
  }
  directory.unflushed.push_back(std::move(change));
}

// Appends a copy of the latest image for the caller to edit, leaving older images intact as
// possible crash contents. The reference is good only until the next append or flush of this file.
// The inode must be a valid index; nothing checks it.
Bytes &NewVersion(CrashFs &fs, CrashInode inode) {
  CrashFile &file = fs.files[static_cast<size_t>(inode)];
  Bytes now = file.unflushed.empty() ? file.durable : file.unflushed.back();
  file.unflushed.push_back(std::move(now));
  return file.unflushed.back();
}

// Divides before multiplying, so the overflow is seen without happening; a zero `a` skips the
// division.
uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

uint64_t SaturatingSum(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Pads with zeros: sector 1 of a 700-byte image is 188 bytes and 324 zeros, and sector 2 is all
// zeros. A missing tail thus equals written zeros, and length is left to the separate list of
// sizes.
Bytes SectorOf(const Bytes &image, uint64_t index) {
  Bytes sector(kCrashSectorSize, 0);
  uint64_t start = index * kCrashSectorSize;
  if (start < image.size()) {
    size_t take = std::min<size_t>(kCrashSectorSize, image.size() - start);
    std::copy_n(image.begin() + static_cast<ptrdiff_t>(start), take, sector.begin());
  }
  return sector;
}

// Gathers every image since the flush, durable first, and derives the possible sizes and the
// differing sectors from them. For 700 bytes truncated to 0 and rewritten as 900, the sizes are
// {700, 0, 900} and both sectors have three versions, so the count is 3 x 3 x 3 = 27.
CrashFileChoices ChoicesFor(const CrashFs &fs, CrashInode inode) {
  const CrashFile &file = fs.files[static_cast<size_t>(inode)];
  std::vector<const Bytes *> images{&file.durable};
  for (const Bytes &version : file.unflushed) images.push_back(&version);

  CrashFileChoices choices;
  choices.inode = inode;
  uint64_t durableSize = file.durable.size();
  uint64_t currentSize = images.back()->size();
  uint64_t smallest = durableSize, largest = durableSize;
  std::set<uint64_t> middle;
  for (const Bytes *image : images) {
    smallest = std::min<uint64_t>(smallest, image->size());
    largest = std::max<uint64_t>(largest, image->size());
    middle.insert(image->size());
  }
  // Block-by-block writeback may have advanced the size to any block
  // boundary the writes crossed.
  for (uint64_t boundary = (smallest / kCrashBlockSize + 1) * kCrashBlockSize; boundary < largest;
       boundary += kCrashBlockSize) {
    middle.insert(boundary);
  }
  // The durable size must be at index 0 and the current one last, each listed once, so both leave
  // the sorted middle. If the two are equal, index 0 stands for both.
  middle.erase(durableSize);
  if (currentSize != durableSize) middle.erase(currentSize);
  choices.sizes.push_back(durableSize);
  choices.sizes.insert(choices.sizes.end(), middle.begin(), middle.end());
  if (currentSize != durableSize) choices.sizes.push_back(currentSize);
  choices.currentSize = currentSize == durableSize ? 0 : choices.sizes.size() - 1;

  // Rounds up to whole sectors: 900 bytes need (900 + 511) / 512 = 2, so the base is 1024 bytes
  // until ContentOf cuts it.
  uint64_t sectorCount = (largest + kCrashSectorSize - 1) / kCrashSectorSize;
  choices.base.assign(sectorCount * kCrashSectorSize, 0);
  std::copy(images.back()->begin(), images.back()->end(), choices.base.begin());
  choices.count = choices.sizes.size();
  // The logarithm keeps the magnitude even after `count` has stuck at its maximum.
  choices.log10Count = std::log10(static_cast<double>(choices.sizes.size()));
  for (uint64_t index = 0; index < sectorCount; ++index) {
    CrashFileChoices::Sector sector;
    sector.index = index;
    // Equal contents are stored once, so no version is counted twice. As the durable image comes
    // first, version 0 is the durable one.
    for (const Bytes *image : images) {
      Bytes content = SectorOf(*image, index);
      if (std::find(sector.versions.begin(), sector.versions.end(), content) ==
          sector.versions.end()) {
        sector.versions.push_back(std::move(content));
      }
    }
    // A sector with a single version is already right in `base`, whichever image it came from.
    if (sector.versions.size() < 2) continue;
    // The last image took part in the loop above, so the search always succeeds.
    Bytes current = SectorOf(*images.back(), index);
    sector.current =
        static_cast<size_t>(std::find(sector.versions.begin(), sector.versions.end(), current) -
                            sector.versions.begin());
    choices.count = SaturatingProduct(choices.count, sector.versions.size());
    choices.log10Count += std::log10(static_cast<double>(sector.versions.size()));
    choices.sectors.push_back(std::move(sector));
  }
  return choices;
}

// The content of a file for one size and one version of each sector.
Bytes ContentOf(const CrashFileChoices &choices, size_t sizeIndex,
                const std::vector<size_t> &versionIndex) {
  // Overlays whole sectors on the base and sets the length last. Cutting earlier would let a
  // sector copy run past the end. The base covers the largest size, so the resize never grows it.
  Bytes content = choices.base;
  for (size_t i = 0; i < choices.sectors.size(); ++i) {
    const Bytes &version = choices.sectors[i].versions[versionIndex[i]];
    std::copy(
        version.begin(), version.end(),
        content.begin() + static_cast<ptrdiff_t>(choices.sectors[i].index * kCrashSectorSize));
  }
  content.resize(choices.sizes[sizeIndex]);
  return content;
}

// An inode missing from `chosen` has nothing unflushed, so its current content is also its durable
// one. One inode can appear under two paths: after renames a to b and b to c, keeping only the
// second leaves it at both a and c.
CrashLayout LayoutOf(const CrashSpace &space, const CrashNamespace &names,
                     const std::map<CrashInode, Bytes> &chosen) {
  CrashLayout layout;
  for (const auto &[path, inode] : names.entries) {
    auto found = chosen.find(inode);
    layout[path] = found != chosen.end() ? found->second : CrashFsContent(*space.fs, inode);
  }
  return layout;
}

// splitmix64: a small, well-mixed generator that is the same everywhere.
uint64_t NextRandom(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

CrashFs CrashFsEmpty() {
  CrashFs fs;
  // Indexing creates the root entry; without it DirectoryOf would find no root and every create
  // would be refused.
  fs.directories[""];
  return fs;
}

// Takes regular files only and does not descend into subdirectories. Inode numbers follow the
// directory iteration order, which is unspecified, so they should not be compared between runs.
CrashFs CrashFsFromDirectory(const std::string &directory) {
  CrashFs fs = CrashFsEmpty();
  CrashDirectory &root = fs.directories[""];
  std::error_code error;
  for (const stdfs::directory_entry &entry : stdfs::directory_iterator(directory, error)) {
    if (!entry.is_regular_file()) continue;
    CrashInode inode = static_cast<CrashInode>(fs.files.size());
    fs.files.push_back({ReadFile(entry.path().string()), {}});
    std::string name = entry.path().filename().string();
    root.durable[name] = inode;
    root.current[name] = inode;
  }
  return fs;
}

// Searches `current`, so creates, renames and unlinks show at once, flushed or not.
CrashInode CrashFsLookup(const CrashFs &fs, const std::string &path) {
  std::string directory, name;
  SplitPath(path, &directory, &name);
  auto found = fs.directories.find(directory);
  if (found == fs.directories.end()) return kNoInode;
  auto entry = found->second.current.find(name);
  return entry == found->second.current.end() ? kNoInode : entry->second;
}

bool CrashFsIsDirectory(const CrashFs &fs, const std::string &path) {
  return fs.directories.count(path) != 0;
}

// The reference points into the model: a later write, truncation or flush of this file, or a
// create that grows `files`, can invalidate it.
const Bytes &CrashFsContent(const CrashFs &fs, CrashInode inode) {
  const CrashFile &file = fs.files[static_cast<size_t>(inode)];
  return file.unflushed.empty() ? file.durable : file.unflushed.back();
}

// An existing name is not refused; its entry is replaced by the new inode. Inodes are never
// reused, because `files` only grows and a crash state may still name an older file. The new
// file's durable content is empty, so only its directory entry is pending.
bool CrashFsCreate(CrashFs &fs, const std::string &path, CrashInode *inode) {
  std::string name;
  CrashDirectory *directory = DirectoryOf(fs, path, &name);
  if (directory == nullptr) return false;
  *inode = static_cast<CrashInode>(fs.files.size());
  fs.files.push_back({});
  Change(*directory, {"create " + path, {{name, *inode}}});
  return true;
}

void CrashFsWrite(CrashFs &fs, CrashInode inode, uint64_t offset, const uint8_t *data,
                  size_t size) {
  // An empty write changes nothing and must not queue a version.
  if (size == 0) return;
  Bytes &image = NewVersion(fs, inode);
  // A write past the end fills the gap with zeros: 10 bytes at offset 1000 of a 700-byte file give
  // 1010 bytes, with 700 to 999 zero.
  if (image.size() < offset + size) image.resize(offset + size, 0);
  std::copy_n(data, size, image.begin() + static_cast<ptrdiff_t>(offset));
}

// Can shrink or grow the file, new bytes being zero. An unchanged size queues no version.
void CrashFsTruncate(CrashFs &fs, CrashInode inode, uint64_t size) {
  if (CrashFsContent(fs, inode).size() == size) return;
  NewVersion(fs, inode).resize(size, 0);
}

// Both paths must lie in the same directory, as a change belongs to one directory's queue and is
// settled by that directory's flush. All checks come before the model is touched.
bool CrashFsRename(CrashFs &fs, const std::string &from, const std::string &to) {
  std::string fromName, toName;
  CrashDirectory *directory = DirectoryOf(fs, from, &fromName);
  if (directory == nullptr || DirectoryOf(fs, to, &toName) != directory) return false;
  auto source = directory->current.find(fromName);
  if (source == directory->current.end()) return false;
  // Without this return, the second effect would erase the name that the first had just set.
  if (fromName == toName) return true;
  // Both effects travel in one change, so a crash cannot keep the new name and still show the old
  // one from this rename.
  Change(*directory,
         {"rename " + from + " " + to, {{toName, source->second}, {fromName, kNoInode}}});
  return true;
}

// Only the name goes. The file stays in `files`, since losing the unlink in a crash brings it
// back.
bool CrashFsUnlink(CrashFs &fs, const std::string &path) {
  std::string name;
  CrashDirectory *directory = DirectoryOf(fs, path, &name);
  if (directory == nullptr || directory->current.count(name) == 0) return false;
  Change(*directory, {"unlink " + path, {{name, kNoInode}}});
  return true;
}

// Only the newest image becomes durable; the intermediate ones stop being possible crash contents.
// The directory entry is untouched and may still be lost.
void CrashFsFlushFile(CrashFs &fs, CrashInode inode) {
  CrashFile &file = fs.files[static_cast<size_t>(inode)];
  if (file.unflushed.empty()) return;
  file.durable = std::move(file.unflushed.back());
  file.unflushed.clear();
}

// Copying `current` is enough because it already has every queued change applied. File contents
// are not flushed by this.
bool CrashFsFlushDirectory(CrashFs &fs, const std::string &path) {
  auto found = fs.directories.find(path);
  if (found == fs.directories.end()) return false;
  found->second.durable = found->second.current;
  found->second.unflushed.clear();
  return true;
}

// Files that no name reaches count too, so pending writes on an unlinked file still give false.
bool CrashFsAllDurable(const CrashFs &fs) {
  for (const auto &[path, directory] : fs.directories) {
    if (!directory.unflushed.empty()) return false;
  }
  for (const CrashFile &file : fs.files) {
    if (!file.unflushed.empty()) return false;
  }
  return true;
}

// Each distinct namespace becomes one block of state numbers, whose length is the product of its
// files' choices.
CrashSpace CrashFsSpace(const CrashFs &fs) {
  CrashSpace space;
  space.fs = &fs;
  // Changes of one directory stay oldest first. Order between directories does not matter, since
  // each change edits only its own directory's entries.
  std::vector<std::pair<const std::string *, const CrashDirChange *>> changes;
  for (const auto &[path, directory] : fs.directories) {
    for (const CrashDirChange &change : directory.unflushed) changes.push_back({&path, &change});
  }
  // The loop below runs 2^n times: 20 changes mean 1,048,576 subsets, and 21 abort.
  if (changes.size() > 20) {
    fprintf(stderr, "crash model: %zu unflushed directory changes is more than it enumerates\n",
            changes.size());
    abort();
  }
  // Every subset of the unflushed directory changes, applied in order over
  // the durable entries; subsets that name the same files are one state.
  std::set<std::map<std::string, CrashInode>> seen;
  // Each file's choices are computed once and shared by index among the namespaces that name it.
  std::map<CrashInode, size_t> choiceOf;
  // Bit i keeps change i: subset 5 of three changes keeps the first and third. Subset 0 is the
  // durable namespace and so always comes first.
  for (uint64_t subset = 0; subset < (uint64_t{1} << changes.size()); ++subset) {
    std::map<std::string, std::map<std::string, CrashInode>> kept;
    for (const auto &[path, directory] : fs.directories) kept[path] = directory.durable;
    for (size_t i = 0; i < changes.size(); ++i) {
      if ((subset >> i & 1) == 0) continue;
      std::map<std::string, CrashInode> &entries = kept[*changes[i].first];
      for (const auto &[name, inode] : changes[i].second->effects) {
        // The name may be absent, as when a rename is kept but the creation before it was lost;
        // erasing it is then harmless.
        if (inode == kNoInode) {
          entries.erase(name);
        } else {
          entries[name] = inode;
        }
      }
    }
    CrashNamespace names;
    for (const auto &[path, entries] : kept) {
      for (const auto &[name, inode] : entries) names.entries[JoinPath(path, name)] = inode;
    }
    if (!seen.insert(names.entries).second) continue;
    // A set, so that a file under two names gets one choice and is counted once.
    std::set<CrashInode> inodes;
    for (const auto &[path, inode] : names.entries) inodes.insert(inode);
    for (CrashInode inode : inodes) {
      if (fs.files[static_cast<size_t>(inode)].unflushed.empty()) continue;
      auto found = choiceOf.find(inode);
      if (found == choiceOf.end()) {
        found = choiceOf.emplace(inode, space.files.size()).first;
        space.files.push_back(ChoicesFor(fs, inode));
      }
      // Taken after the push_back above, which may move the elements.
      const CrashFileChoices &choices = space.files[found->second];
      names.choices.push_back(found->second);
      names.count = SaturatingProduct(names.count, choices.count);
      names.log10Count += choices.log10Count;
    }
    space.total = SaturatingSum(space.total, names.count);
    space.namespaces.push_back(std::move(names));
  }
  // Adds the counts relative to the largest, as 10 to the power 400 would overflow a double. Two
  // namespaces at 400 give a sum of 2 and a total of about 400.301.
  double sum = 0;
  double top = 0;
  for (const CrashNamespace &names : space.namespaces) top = std::max(top, names.log10Count);
  for (const CrashNamespace &names : space.namespaces)
    sum += std::pow(10.0, names.log10Count - top);
  space.log10Total = top + std::log10(sum);
  return space;
}

// Skips whole namespaces until the index falls inside one, then reads the rest as mixed-radix
// digits: for each file the size, then each sector. With 2 sizes and two sectors of 2 versions,
// index 4 gives size 0, sector version 0, then version 1. An index past the end gives an empty
// layout.
CrashLayout CrashStateAt(const CrashSpace &space, uint64_t index) {
  for (const CrashNamespace &names : space.namespaces) {
    if (index >= names.count) {
      index -= names.count;
      continue;
    }
    std::map<CrashInode, Bytes> chosen;
    for (size_t c : names.choices) {
      const CrashFileChoices &choices = space.files[c];
      size_t sizeIndex = index % choices.sizes.size();
      index /= choices.sizes.size();
      std::vector<size_t> versionIndex;
      for (const CrashFileChoices::Sector &sector : choices.sectors) {
        versionIndex.push_back(index % sector.versions.size());
        index /= sector.versions.size();
      }
      chosen[choices.inode] = ContentOf(choices, sizeIndex, versionIndex);
    }
    return LayoutOf(space, names, chosen);
  }
  return {};
}

CrashLayout CrashStateDrawn(const CrashSpace &space, uint64_t seed, uint64_t draw) {
  // The generator starts from seed and draw alone, so a draw can be repeated without making those
  // before it.
  uint64_t random = seed ^ (draw * 0xD1B54A32D192ED03ull);
  // Two corners per namespace: draw / 2 picks the namespace, and an odd draw takes the current
  // contents. Draw 3 is namespace 1 as it is now.
  uint64_t corners = 2 * space.namespaces.size();
  const CrashNamespace &names =
      space.namespaces[draw < corners ? draw / 2 : NextRandom(&random) % space.namespaces.size()];
  std::map<CrashInode, Bytes> chosen;
  for (size_t c : names.choices) {
    const CrashFileChoices &choices = space.files[c];
    std::vector<size_t> versionIndex(choices.sectors.size());
    size_t sizeIndex;
    if (draw < corners) {
      bool current = draw % 2 == 1;
      sizeIndex = current ? choices.currentSize : 0;
      for (size_t i = 0; i < choices.sectors.size(); ++i) {
        versionIndex[i] = current ? choices.sectors[i].current : 0;
      }
    } else {
      sizeIndex = NextRandom(&random) % choices.sizes.size();
      // No sector lies in this block, so the first one always draws a mode.
      uint64_t block = UINT64_MAX;
      uint64_t mode = 0;  // 0 lost whole, 1 kept whole, 2 torn
      for (size_t i = 0; i < choices.sectors.size(); ++i) {
        const CrashFileChoices::Sector &sector = choices.sectors[i];
        // Sectors are in ascending order, so those of a block are adjacent and share one mode:
        // sector 9 starts at byte 4608, in block 1.
        uint64_t sectorBlock = sector.index * kCrashSectorSize / kCrashBlockSize;
        if (sectorBlock != block) {
          block = sectorBlock;
          mode = NextRandom(&random) % 3;
        }
        // Only a torn block can show intermediate versions, as each sector draws from all of its
        // own.
        versionIndex[i] = mode == 0   ? 0
                          : mode == 1 ? sector.current
                                      : NextRandom(&random) % sector.versions.size();
      }
    }
    chosen[choices.inode] = ContentOf(choices, sizeIndex, versionIndex);
  }
  return LayoutOf(space, names, chosen);
}

// Clears the directory before writing. A false return can leave it partly cleared or partly
// filled.
bool CrashLayOut(const CrashLayout &layout, const std::string &directory) {
  std::error_code error;
  for (const stdfs::directory_entry &entry : stdfs::directory_iterator(directory, error)) {
    stdfs::remove_all(entry.path(), error);
    if (error) return false;
  }
  // If the directory could not be opened, the loop had no entries and the error is still set here.
  if (error) return false;
  for (const auto &[path, content] : layout) {
    if (!WriteFile(directory + "/" + path, content)) return false;
  }
  return true;
}

// Depends on std::hash, whose values vary between libraries, so hashes should be compared only
// within one run. The map's sorted order makes equal layouts hash alike.
uint64_t CrashLayoutHash(const CrashLayout &layout) {
  uint64_t hash = 0xCBF29CE484222325ull;
  auto mix = [&hash](uint64_t value) {
    hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
  };
  for (const auto &[path, content] : layout) {
    mix(std::hash<std::string>{}(path));
    mix(content.size());
    mix(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(content.data()), content.size())));
  }
  return hash;
}

std::string DescribeLayout(const CrashLayout &layout) {
  std::ostringstream out;
  for (const auto &[path, content] : layout) {
    out << path << " (" << content.size() << " bytes:";
    for (size_t i = 0; i < content.size() && i < 12; ++i) {
      // Exactly enough for a space, two hex digits and the terminating null.
      char hex[4];
      snprintf(hex, sizeof hex, " %02x", content[i]);
      out << hex;
    }
    out << (content.size() > 12 ? " ...) " : ") ");
  }
  return layout.empty() ? "(empty directory)" : out.str();
}

}  // namespace abmtest
