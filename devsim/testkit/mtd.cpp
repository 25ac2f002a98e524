/*
 * Lays down and reads back the image file behind a simulated MTD partition. Reads take its path
 * and size from the device's state and go straight to the file. A failure to create or read the
 * image aborts the test, while an absent partition or an offset past its end gives an empty
 * result.
 */
#include "mtd.h"

#include "../core/config_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devsim::testkit {

void mtd_create(SimDevice& dev, uint32_t size, const std::vector<uint8_t>& contents, uint32_t erase_size) {
  if (int e = mtd_make_image(dev.state().mtd, dev.dir().c_str(), size, erase_size, contents.data(),
                             contents.size())) {
    fprintf(stderr, "testkit: cannot create the MTD image: %s\n", strerror(e));
    abort();
  }
}

std::vector<uint8_t> empty_config_image(bool big_endian) {
  unsigned char image[kConfigImageSize];
  make_config_image(image, big_endian);
  return {image, image + sizeof image};
}

std::vector<uint8_t> mtd_contents(SimDevice& dev, size_t offset, size_t length) {
  return mtd_contents_of(dev.state(), offset, length);
}

std::vector<uint8_t> mtd_contents_of(State& st, size_t offset, size_t length) {
  const MtdState& m = st.mtd;
  const size_t size = m.size.load();
  if (!m.present.load() || offset > size) return {};
  // Compared with what is left, so that offset + length is never formed and SIZE_MAX cannot wrap:
  // with size 65536 and offset 65000, a length of 1000 becomes 536.
  if (length > size - offset) length = size - offset;
  std::vector<uint8_t> out(length);
  int fd = open(m.image_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || pread(fd, out.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
    fprintf(stderr, "testkit: cannot read the MTD image %s: %s\n", m.image_path, strerror(errno));
    abort();
  }
  close(fd);
  return out;
}

void mtd_clear_faults(SimDevice& dev) { clear_faults(dev, "mtd5"); }

}  // namespace devsim::testkit
