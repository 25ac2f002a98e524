/*
 * Creates, attaches to and takes down the mapped file behind a simulated device. Creation and
 * attachment share one path through map_state, which ends either in publishing the magic or in
 * checking it. Replacing a device gives it a new file, so older mappings keep their own memory.
 */
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim {

const char* state_dir(char* buf, size_t size) {
  const char* env = getenv("DEVSIM_DIR");
  // An empty DEVSIM_DIR counts as unset.
  int n = env && *env ? snprintf(buf, size, "%s", env)
                      : snprintf(buf, size, "/tmp/devsim-%u", static_cast<unsigned>(getuid()));
  // snprintf returns the length without the NUL, so n == size is already truncated.
  return n < 0 || static_cast<size_t>(n) >= size ? nullptr : buf;
}

const char* state_file(char* buf, size_t size, const char* dir, const char* name) {
  int n = snprintf(buf, size, "%s/%s", dir, name);
  return n < 0 || static_cast<size_t>(n) >= size ? nullptr : buf;
}

State* map_state(const char* dir, bool create) {
  char path[4096];
  if (!state_file(path, sizeof path, dir, "state")) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (create) {
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return nullptr;
    // Frees the name, which O_EXCL below requires.
    remove_state(dir);
  }
  int fd = open(path, create ? O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC : O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(State)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  struct stat st;
  // A file whose creator has not yet reached ftruncate has size 0 and fails here too.
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != sizeof(State)) {
    close(fd);
    errno = ENOENT;
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping outlives the descriptor; errno is saved because close may change it.
  int e = errno;
  close(fd);
  if (p == MAP_FAILED) {
    errno = e;
    return nullptr;
  }
  State* state = static_cast<State*>(p);
  if (create) {
    state->header.size = sizeof(State);
    // Release pairs with the acquire below: whoever sees the magic also sees the size.
    state->header.magic.store(kStateMagic, std::memory_order_release);
  } else if (state->header.magic.load(std::memory_order_acquire) != kStateMagic ||
             state->header.size != sizeof(State)) {
    munmap(p, sizeof(State));
    errno = ENOENT;
    return nullptr;
  }
  return state;
}

void unmap_state(State* state) {
  if (state) munmap(state, sizeof(State));
}

void remove_state(const char* dir) {
  char path[4096];
  if (!state_file(path, sizeof path, dir, "state")) return;
  if (State* old = map_state(dir, false)) {
    // Must precede unlink, since current_state rechecks only this word, not the file.
    old->header.magic.store(0, std::memory_order_release);
    unmap_state(old);
  }
  unlink(path);
}

}  // namespace devsim
