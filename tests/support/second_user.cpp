#include "support/second_user.h"

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace abmtest {

std::optional<SecondUser> FindSecondUser() {
  if (getuid() != 0) return std::nullopt;
  if (getpwnam("abmsecond") == nullptr &&
      std::system("useradd -M -s /usr/sbin/nologin abmsecond >/dev/null 2>&1") != 0) {
    return std::nullopt;
  }
  const passwd *found = getpwnam("abmsecond");
  if (found == nullptr) return std::nullopt;
  return SecondUser{found->pw_uid, found->pw_gid};
}

int RunAsUser(const SecondUser &as, const std::function<int()> &body) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(as.group) != 0 || setuid(as.user) != 0) _exit(255);
    _exit(body() & 0xFF);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

}  // namespace abmtest
#endif
