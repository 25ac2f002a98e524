// Creating and withdrawing the simulated MTD partition's image file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mtd_state.h"

namespace devsim {
namespace {

// Loops because write may take fewer bytes than asked; p and n advance by what was taken. An
// interrupted call is retried, while another error or a zero return gives up.
bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool mtd_erase_size_ok(uint32_t erase_size) {
  for (uint32_t e : kMtdEraseSizes)
    if (e == erase_size) return true;
  return false;
}

bool mtd_size_ok(uint64_t size, uint32_t erase_size) {
  // The erase size is checked first, so the remainder is only computed for one from the list. The
  // size must be a whole number of erase blocks, at least one.
  return mtd_erase_size_ok(erase_size) && size >= erase_size && size <= kMtdMaxSize && size % erase_size == 0;
}

int mtd_make_image(MtdState& st, const char* dir, uint32_t size, uint32_t erase_size, const void* data,
                   size_t len) {
  // Null data is accepted when len is 0, which gives a fully erased image.
  if (!mtd_size_ok(size, erase_size) || len > size || (len > 0 && !data)) return EINVAL;
  // Same size as st.image_path, so a path that passes the length check below also fits the copy
  // into the state.
  char path[sizeof st.image_path];
  char tmp[sizeof st.image_path + 8];
  int n = snprintf(path, sizeof path, "%s/%s", dir, kMtdImageName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return ENAMETOOLONG;
  snprintf(tmp, sizeof tmp, "%s.new", path);

  // Built aside and renamed into place, so that no process ever sees half an image.
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  unsigned char erased[4096];
  memset(erased, 0xff, sizeof erased);
  const auto* src = static_cast<const unsigned char*>(data);
  bool ok = true;
  for (size_t off = 0; ok && off < size; off += sizeof erased) {
    unsigned char chunk[sizeof erased];
    const unsigned char* p = erased;
    // Data is padded with 0xff, the erased state of flash. With len = 5000 the first chunk is all
    // data, the second holds 904 data bytes and 3192 of 0xff, and later ones come straight from
    // erased.
    if (off < len) {
      size_t k = len - off < sizeof chunk ? len - off : sizeof chunk;
      memcpy(chunk, src + off, k);
      memset(chunk + k, 0xff, sizeof chunk - k);
      p = chunk;
    }
    ok = write_all(fd, p, sizeof erased);
  }
  // A write that returns 0 need not set errno, so EIO stands in when it is 0.
  int e = ok ? 0 : (errno ? errno : EIO);
  if (close(fd) != 0 && !e) e = errno;
  if (!e && rename(tmp, path) != 0) e = errno;
  // On failure the state is still untouched, so an image registered earlier stays in use.
  if (e) {
    unlink(tmp);
    return e;
  }
  // present is cleared while the path and sizes change; the release store of 1 then publishes them
  // to a reader that loads present with acquire.
  st.present.store(0, std::memory_order_release);
  memcpy(st.image_path, path, static_cast<size_t>(n) + 1);
  st.size.store(size, std::memory_order_relaxed);
  st.erase_size.store(erase_size, std::memory_order_relaxed);
  st.present.store(1, std::memory_order_release);
  return 0;
}

void mtd_remove_image(MtdState& st) {
  // The exchange lets only one of several callers go on to unlink; a call with no image present
  // does nothing.
  if (!st.present.exchange(0, std::memory_order_acq_rel)) return;
  unlink(st.image_path);
}

}  // namespace devsim
