// The state directory's lock, which "up" and "down" hold so that concurrent
// calls on one directory run one after the other. A POSIX record lock on
// DIR/lock: it belongs to this process alone, so the daemons that "up"
// forks do not hold it on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command.h"

namespace devsim::tool {

DirLock::DirLock(const std::string& dir) : path_(dir + "/lock") {
  for (;;) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create %s: %s", dir.c_str(), strerror(errno));
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("cannot open %s: %s", path_.c_str(), strerror(errno));
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    int rc;
    while ((rc = fcntl(fd_, F_SETLKW, &lk)) != 0 && errno == EINTR) {
    }
    if (rc != 0) fail("cannot lock %s: %s", path_.c_str(), strerror(errno));
    // A "down" that held the lock before may have removed the file: then
    // this lock guards nothing, and the file is made anew.
    struct stat held, now;
    if (fstat(fd_, &held) == 0 && stat(path_.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev)
      return;
    close(fd_);
  }
}

DirLock::~DirLock() {
  if (fd_ >= 0) close(fd_);
}

void DirLock::remove() { unlink(path_.c_str()); }

}  // namespace devsim::tool
