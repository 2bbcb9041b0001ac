// A second user of the machine, for the cases of a book shared between
// users: made by the test when it runs as root, else none.
#pragma once

#if !defined(_WIN32)
#include <sys/types.h>

#include <functional>
#include <optional>

namespace abmtest {

struct SecondUser {
  uid_t user;
  gid_t group;
};

// The user "abmsecond", made when missing; nullopt when this process cannot
// take another user's identity.
std::optional<SecondUser> FindSecondUser();

// Runs `body` in a child process as `as` and gives its result (0-255), or
// -1 when the child could not become that user or did not end by itself.
int RunAsUser(const SecondUser &as, const std::function<int()> &body);

}  // namespace abmtest
#endif
