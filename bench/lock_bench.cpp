// Writers under contention: N processes each adding 100 entries to one book
// through the library, against a model of the ideal first-come-first-served
// queue doing the same N x 100 rewrites of the same file and nothing else
// (a ticket lock in shared memory, its waiters asleep on a futex and woken
// the moment it is handed on; under it each
// rewrite reads the file another process left, writes the next image to a
// temporary file, flushes it, renames it over the book and flushes the
// directory, as a save does).  Rounds alternate between the two, so that a
// slow spell of the disk falls on both.  Prints a Markdown section for
// docs/performance.md: per-call median, p99 and longest, and additions per
// second, with the ratios the targets are stated in.
//
//   abm_lock_bench DIR [WRITERS] [CALLS] [ROUNDS]
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "abm.h"

namespace {

int64_t NowNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What the processes of one run share: a start line, the model's ticket
// lock, and every call's time.
struct Shared {
  std::atomic<int> ready;
  std::atomic<bool> go;
  std::atomic<uint32_t> next;
  std::atomic<uint32_t> serving;
  int64_t start;
  int64_t ends[64];
};

// Every call's time in nanoseconds, writers x calls of them, after the rest.
int64_t *Calls(Shared *shared) { return reinterpret_cast<int64_t *>(shared + 1); }

struct Figures {
  double median, p99, longest, perSecond;
};

Figures Summarise(Shared *shared, int writers, int calls) {
  std::vector<int64_t> all(Calls(shared), Calls(shared) + writers * calls);
  std::sort(all.begin(), all.end());
  int64_t last = *std::max_element(shared->ends, shared->ends + writers);
  auto at = [&](double share) {
    size_t index = static_cast<size_t>(share * static_cast<double>(all.size() - 1) + 0.5);
    return static_cast<double>(all[index]) / 1e6;
  };
  double seconds = static_cast<double>(last - shared->start) / 1e9;
  return {at(0.5), at(0.99), static_cast<double>(all.back()) / 1e6, writers * calls / seconds};
}

// The model's rewrite: the file another writer left is read whole, then an
// image one entry longer goes to a temporary file, flushed and renamed over
// it, and the directory is flushed.
bool ModelRewrite(const std::string &dir, int writer) {
  std::string book = dir + "/ADDRBOOK.DAT";
  std::string temp = dir;
  temp += "/MODEL";
  temp += std::to_string(writer);
  temp += ".TMP";
  std::vector<char> image(1 << 16);
  size_t size = 0;
  int in = open(book.c_str(), O_RDONLY);
  if (in >= 0) {
    ssize_t got;
    while ((got = read(in, image.data() + size, image.size() - size)) > 0) size += got;
    close(in);
  }
  size = std::min(image.size() - 32, std::max<size_t>(size, 3) + 24);
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return false;
  bool ok = write(out, image.data(), size) == static_cast<ssize_t>(size) && fsync(out) == 0;
  ok = close(out) == 0 && ok && rename(temp.c_str(), book.c_str()) == 0;
  int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return ok;
}

int Writer(Shared *shared, bool model, const std::string &dir, int writer, int calls) {
  ABMInstance *instance = nullptr;
  if (!model && ABMInitialize(&instance, dir.c_str()) != 1) return 1;
  shared->ready.fetch_add(1);
  while (!shared->go.load()) sched_yield();
  int failed = 0;
  for (int k = 0; k < calls; ++k) {
    int64_t begun = NowNanoseconds();
    if (model) {
      // Waiters sleep until the holder hands on, so that they take no
      // processor from it.
      uint32_t ticket = shared->next.fetch_add(1);
      for (uint32_t now; (now = shared->serving.load(std::memory_order_acquire)) != ticket;) {
        syscall(SYS_futex, &shared->serving, FUTEX_WAIT, now, nullptr, nullptr, 0);
      }
      if (!ModelRewrite(dir, writer)) ++failed;
      shared->serving.store(ticket + 1, std::memory_order_release);
      syscall(SYS_futex, &shared->serving, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
    } else {
      // Appended: GCC 12 warns falsely on "W" + to_string() at -O2.
      std::string name = "W";
      name += std::to_string(writer);
      name += " E";
      name += std::to_string(k);
      if (ABMAddItem(instance, name.c_str(), "a", nullptr) != 1) ++failed;
    }
    Calls(shared)[writer * calls + k] = NowNanoseconds() - begun;
  }
  shared->ends[writer] = NowNanoseconds();
  if (instance != nullptr) ABMTerminate(instance);
  return failed == 0 ? 0 : 1;
}

bool Run(bool model, const std::string &dir, int writers, int calls, Figures *figures) {
  std::string book = dir + "/ADDRBOOK.DAT";
  unlink(book.c_str());
  size_t bytes = sizeof(Shared) + sizeof(int64_t) * static_cast<size_t>(writers * calls);
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  Shared *shared = new (memory) Shared{};
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t child = fork();
    if (child == 0) _exit(Writer(shared, model, dir, w, calls));
    children.push_back(child);
  }
  while (shared->ready.load() < writers) sched_yield();
  shared->start = NowNanoseconds();
  shared->go.store(true);
  bool ok = true;
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  *figures = Summarise(shared, writers, calls);
  munmap(memory, bytes);
  return ok;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: abm_lock_bench DIR [WRITERS] [CALLS] [ROUNDS]\n");
    return 2;
  }
  std::string dir = argv[1];
  int writers = argc > 2 ? std::atoi(argv[2]) : 8;
  int calls = argc > 3 ? std::atoi(argv[3]) : 100;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (writers < 1 || writers > 64 || calls < 1 || rounds < 1) return 2;
  mkdir(dir.c_str(), 0755);
  std::vector<Figures> models, books;
  for (int r = 0; r < rounds; ++r) {
    for (bool model : {r % 2 == 0, r % 2 != 0}) {
      Figures figures;
      if (!Run(model, dir, writers, calls, &figures)) {
        std::fprintf(stderr, "a %s writer failed\n", model ? "model" : "library");
        return 1;
      }
      (model ? models : books).push_back(figures);
    }
  }
  auto column = [](const std::vector<Figures> &runs, double Figures::*field) {
    std::vector<double> values;
    for (const Figures &f : runs) values.push_back(f.*field);
    return values;
  };
  std::printf("## Writers under contention\n\n");
  std::printf(
      "%d processes each add %d entries to one book at once, against a model of the ideal "
      "first-come-first-served queue doing the same %d rewrites of the file and nothing else "
      "(each reads the file the last one left, writes, flushes and renames a temporary file and "
      "flushes the directory). %d rounds each, alternating; medians of the rounds, and the "
      "spread in brackets.\n\n",
      writers, calls, writers * calls, rounds);
  std::printf("| | median call | p99 call | longest call | additions per second |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (bool model : {true, false}) {
    const std::vector<Figures> &runs = model ? models : books;
    std::printf("| %s |", model ? "FCFS model" : "abm");
    for (double Figures::*field : {&Figures::median, &Figures::p99, &Figures::longest}) {
      std::vector<double> values = column(runs, field);
      std::printf(" %.2f ms (%.2f-%.2f) |", Median(values),
                  *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end()));
    }
    std::vector<double> rates = column(runs, &Figures::perSecond);
    std::printf(" %.0f (%.0f-%.0f) |\n", Median(rates),
                *std::min_element(rates.begin(), rates.end()),
                *std::max_element(rates.begin(), rates.end()));
  }
  double p99 = Median(column(books, &Figures::p99)) / Median(column(models, &Figures::p99));
  double rate =
      Median(column(books, &Figures::perSecond)) / Median(column(models, &Figures::perSecond));
  std::printf(
      "\nabm's p99 call is %.2fx the model's (target: at most 3x); its throughput %.2fx the "
      "model's (target: at least 0.5x).\n",
      p99, rate);
  return 0;
}
