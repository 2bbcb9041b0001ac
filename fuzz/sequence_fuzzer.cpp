// libFuzzer target: the input is a sequence of the eleven calls on one book,
// a byte or a few per call, with another program's files (bytes of the
// input) written in between and allocations or file-system calls failing
// here and there.  Nothing may crash or leak, and after every call the
// library's own check must find the book's list in agreement with the file
// image it keeps; a process that has closed every instance must end
// detached with no block outstanding.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "abm.h"
#include "memory/memory.h"
#include "scratch_dir.h"
#include "store/bookfile.h"
#include "support/faults.h"

namespace {

std::string g_directory;
std::string g_bookPath;

void Fail(const char *what) {
  fprintf(stderr, "sequence fuzzer: %s\n", what);
  abort();
}

void SetUpDirectory() {
  if (!g_directory.empty()) return;
  if (!fuzzscratch::SetUp("abm-sequence")) Fail("cannot make a scratch directory");
  g_directory = fuzzscratch::Directory();
  g_bookPath = g_directory + "/ADDRBOOK.DAT";
}

// The input read front to back; zeros once it is used up.
struct Input {
  const uint8_t *data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  bool Done() const { return size == 0; }
};

const char *const kNames[] = {"Al Smith", "bo smith", "Cy Lee",   "Di%Ann Lee", "Zed",
                              "  Ng",     "a%",       "Sub Team", "Team",       "van%Dijk"};
constexpr unsigned kNameCount = sizeof kNames / sizeof kNames[0];

// Another program replaces the book with bytes of the input, or removes it.
void OtherProgramWrites(Input *in) {
  size_t length = in->Byte();
  if (length == 0) {
    unlink(g_bookPath.c_str());
    return;
  }
  length *= 4;
  std::string other = g_directory + "/other";
  FILE *file = fopen(other.c_str(), "wb");
  if (file == nullptr) Fail("cannot write another program's file");
  // Most such files start as a book does, so that they get far.
  const uint8_t header[] = {0x02, static_cast<uint8_t>(in->Byte() & 0x0F), 0};
  fwrite(header, 1, sizeof header, file);
  while (length-- > 0 && !in->Done()) fputc(in->Byte(), file);
  fclose(file);
  rename(other.c_str(), g_bookPath.c_str());
}

void Check() {
  if (BookDisagreements() != 0) {
    fprintf(stderr, "%s\n", FirstBookDisagreement());
    Fail("the list disagrees with its image");
  }
}

void Run(Input *in) {
  ABMInstance *instances[2] = {};
  for (ABMInstance *&instance : instances) ABMInitialize(&instance, g_directory.c_str());
  std::vector<ABMViewHandle> views;
  while (!in->Done()) {
    uint8_t call = in->Byte();
    ABMInstance *instance = instances[call & 1];
    uint8_t argument = in->Byte();
    std::optional<abmtest::ScopedFault> fault;
    if ((call & 0xE0) == 0xE0) {
      fault.emplace((call & 0x10) != 0 ? abmtest::kFaultIo : abmtest::kFaultAlloc,
                    1 + (argument & 0x1F));
    }
    switch ((call >> 1) & 7) {
      case 0:
        ABMAddItem(instance, kNames[argument % kNameCount], argument & 0x80 ? "" : "a",
                   argument & 0x40 ? "c" : nullptr);
        break;
      case 1:
        if (views.size() < 4) {
          ABMViewHandle view = ABMInitView(instance, argument & 1);
          if (view != nullptr) views.push_back(view);
        }
        break;
      case 2:
        if (!views.empty()) {
          ABMViewHandle view = views[argument % views.size()];
          ABMDeleteViewItem(view, static_cast<int>(argument >> 2) - 1);
        }
        break;
      case 3:
        if (!views.empty()) {
          ABMViewHandle view = views[argument % views.size()];
          int count = ABMGetViewCount(view);
          ABMFreeItem(ABMGetViewItem(view, count > 0 ? (argument >> 2) % count : 0));
        }
        break;
      case 4:
        ABMFreeGroup(ABMExpandGroup(instance, kNames[argument % kNameCount], argument & 0x80));
        break;
      case 5:
        if (!views.empty()) {
          size_t at = argument % views.size();
          ABMFreeView(views[at]);
          views.erase(views.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 6:
        fault.reset();
        OtherProgramWrites(in);
        break;
      default:
        // Terminating an instance frees its views, whose handles then fail
        // softly; it opens again at once.
        fault.reset();
        ABMTerminate(instance);
        instances[call & 1] = nullptr;
        ABMInitialize(&instances[call & 1], g_directory.c_str());
        break;
    }
    fault.reset();
    Check();
  }
  for (ABMViewHandle view : views) ABMFreeView(view);
  for (ABMInstance *instance : instances) ABMTerminate(instance);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SetUpDirectory();
  unlink(g_bookPath.c_str());
  ForgetBookDisagreements();
  Input in = {data, size};
  Run(&in);
  if (MemAttachCount() != 0) Fail("the process is still attached");
  if (MemBlocksOutstanding() != 0) Fail("blocks were left allocated");
  return 0;
}
