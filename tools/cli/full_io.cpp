// Reads and writes that finish what they were asked, through EINTR and
// short transfers.
#include <errno.h>
#include <unistd.h>

#include "cli.h"

namespace fieldkit::cli {

// Both loops advance by what each call moved until the size is met. A read that meets end of file
// early returns the shorter count, and one that fails returns -1 whatever it had already read.
ssize_t read_full(int fd, void* buf, size_t size) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < size) {
    const ssize_t r = read(fd, p + done, size - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

int write_full(int fd, const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t w = write(fd, p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    // A write that takes nothing would otherwise be repeated for ever.
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    p += w;
    size -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace fieldkit::cli
