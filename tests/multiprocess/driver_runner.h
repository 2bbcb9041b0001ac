// Starts the book driver (book_driver.cpp) as a separate process: fork and
// exec on POSIX, CreateProcessA on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace abmtest {

struct DriverProcess {
  intptr_t id = 0;  // the process id, or the process handle on Windows
};

DriverProcess StartDriver(const std::vector<std::string> &args);
// The driver's exit status; -1 when it did not exit by itself (killed).
int WaitDriver(DriverProcess process);
// Starts the driver and waits for it.
int RunDriver(const std::vector<std::string> &args);

}  // namespace abmtest
