// Simulated MTD partition "/dev/mtd5": a NOR flash partition kept in an image
// file. The program's descriptor is a real descriptor of that file, so the
// file position, lseek and close are the kernel's own; reads, writes and the
// MTD requests go through here to keep the driver's rules and faults.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "devices.h"

namespace devsim {
namespace {

constexpr size_t kChunk = 4096;

constexpr size_t kUnlockFault = fault_index(kMtdFaults, "unlock");
constexpr size_t kNoLocksFault = fault_index(kMtdFaults, "unlock-unsupported");
constexpr size_t kEraseFault = fault_index(kMtdFaults, "erase");
constexpr size_t kGetInfoFault = fault_index(kMtdFaults, "getinfo");
constexpr size_t kWriteFault = fault_index(kMtdFaults, "write");
constexpr size_t kReadFault = fault_index(kMtdFaults, "read");
constexpr size_t kShortReadFault = fault_index(kMtdFaults, "short-read");
constexpr size_t kShortWriteFault = fault_index(kMtdFaults, "short-write");
constexpr size_t kDamageFault = fault_index(kMtdFaults, "write-damage");
constexpr size_t kLostFault = fault_index(kMtdFaults, "write-lost");
constexpr size_t kDamageTimesFault = fault_index(kMtdFaults, "damage-times");
constexpr size_t kReadEndFault = fault_index(kMtdFaults, "read-end");
constexpr size_t kWriteDelayFault = fault_index(kMtdFaults, "write-delay");

// At most cap bytes of n while the count fault i is on.
size_t capped(const MtdFaults& f, size_t i, size_t n) {
  if (!f.on(i)) return n;
  const size_t cap = static_cast<size_t>(f.count(i));
  return n < cap ? n : cap;
}

bool mtd_match(const char* path, int* unit) {
  if (strcmp(path, "/dev/mtd5") != 0) return false;
  *unit = 5;
  return true;
}

NodeFaults* mtd_faults(State& st, int) { return &st.mtd.faults; }

int mtd_open(State& st, int, int flags) {
  if (!st.mtd.present.load(std::memory_order_acquire)) {
    errno = ENOENT;
    return -1;
  }
  // A device node: creation and truncation flags mean nothing to it.
  return real::open(st.mtd.image_path, (flags & (O_ACCMODE | O_NONBLOCK | O_CLOEXEC)) | O_CLOEXEC, 0);
}

int access_mode(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl < 0 ? -1 : fl & O_ACCMODE;
}

bool writable(int fd) {
  int m = access_mode(fd);
  return m == O_WRONLY || m == O_RDWR;
}

// Sets [off, off + len) to 0xFF.
int erase_range(int fd, uint64_t off, uint64_t len) {
  unsigned char ff[kChunk];
  memset(ff, 0xff, sizeof ff);
  while (len > 0) {
    size_t k = len < kChunk ? static_cast<size_t>(len) : kChunk;
    ssize_t w = pwrite(fd, ff, k, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    off += static_cast<uint64_t>(w);
    len -= static_cast<uint64_t>(w);
  }
  return 0;
}

// How a write lands from a partition offset on: as asked, as 0x00, or not
// at all (the flash keeps what it held).
enum class Landing { as_asked, zeros, lost };

struct Damage {
  Landing how = Landing::as_asked;
  uint64_t from = UINT64_MAX;
};

// The damage the faults do to a write of [off, off + len). Each damaged
// write uses up one of damage-times, if that is on.
Damage damage_for(MtdFaults& f, uint64_t off, size_t len) {
  Damage d;
  if (f.on(kDamageFault)) d = {Landing::zeros, static_cast<uint64_t>(f.count(kDamageFault))};
  else if (f.on(kLostFault)) d = {Landing::lost, static_cast<uint64_t>(f.count(kLostFault))};
  if (d.how == Landing::as_asked || off + len <= d.from) return {};
  std::atomic<int32_t>& times = f.slot[kDamageTimesFault];
  int32_t left = times.load(std::memory_order_acquire);
  while (left > 1 && !times.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
  }
  return left == 1 ? Damage{} : d;  // 1: damage-times 0, used up
}

// NOR programming: each stored byte becomes old AND new (but for damage).
int program_range(int fd, uint64_t off, const unsigned char* src, size_t len, Damage damage) {
  while (len > 0) {
    unsigned char cell[kChunk];
    size_t k = len < kChunk ? len : kChunk;
    ssize_t r = pread(fd, cell, k, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(k)) return -1;
    for (size_t i = 0; i < k; ++i) {
      if (off + i < damage.from) cell[i] = static_cast<unsigned char>(cell[i] & src[i]);
      else if (damage.how == Landing::zeros) cell[i] = 0;
    }
    size_t done = 0;
    while (done < k) {
      ssize_t w = pwrite(fd, cell + done, k - done, static_cast<off_t>(off + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return -1;
      done += static_cast<size_t>(w);
    }
    off += k;
    src += k;
    len -= k;
  }
  return 0;
}

// The checks the kernel's MTD layer makes on an erase or (un)lock request.
bool range_ok(const erase_info_user& r, uint32_t size) { return r.start < size && r.length <= size - r.start; }

int fail(int e) {
  errno = e;
  return -1;
}

int do_ioctl(State& st, int fd, int unit, unsigned long request, void* arg) {
  const uint32_t size = st.mtd.size.load(std::memory_order_relaxed);
  uint32_t erase_size = st.mtd.erase_size.load(std::memory_order_relaxed);
  if (erase_size == 0) erase_size = kMtdEraseSize;
  const MtdFaults& f = st.mtd.mtd_faults;
  switch (request) {
    case MEMGETINFO: {
      if (int e = f.raw(kGetInfoFault)) return fail(e);
      if (!arg) return fail(EFAULT);
      mtd_info_user info{};
      info.type = MTD_NORFLASH;
      info.flags = MTD_CAP_NORFLASH;
      info.size = size;
      info.erasesize = erase_size;
      info.writesize = 1;
      info.oobsize = 0;
      memcpy(arg, &info, sizeof info);
      return 0;
    }
    case MEMUNLOCK:
    case MEMLOCK:
    case MEMERASE: {
      // Requests that change the flash need a descriptor open for writing.
      if (!writable(fd)) return fail(EPERM);
      if (!arg) return fail(EFAULT);
      erase_info_user r;
      memcpy(&r, arg, sizeof r);
      if (request == MEMERASE) {
        record_event(st.events, EventKind::mtd_erase, unit, r.start, r.length);
        if (int e = f.raw(kEraseFault)) return fail(e);
        if (!range_ok(r, size)) return fail(EINVAL);
        if (r.length == 0) return 0;
        if (r.start % erase_size || r.length % erase_size) return fail(EINVAL);
        return erase_range(fd, r.start, r.length) == 0 ? 0 : fail(EIO);
      }
      if (request == MEMUNLOCK) record_event(st.events, EventKind::mtd_unlock, unit, r.start, r.length);
      // A driver without lock support has no lock operations at all.
      if (int e = f.raw(kNoLocksFault)) return fail(e);
      if (request == MEMUNLOCK)
        if (int e = f.raw(kUnlockFault)) return fail(e);
      return range_ok(r, size) ? 0 : fail(EINVAL);
    }
    case MEMISLOCKED: {
      if (!arg) return fail(EFAULT);
      erase_info_user r;
      memcpy(&r, arg, sizeof r);
      if (int e = f.raw(kNoLocksFault)) return fail(e);
      return range_ok(r, size) ? 0 : fail(EINVAL);  // 0: not locked; nothing is kept locked
    }
    default:
      return fail(ENOTTY);
  }
}

bool mtd_ioctl(State& st, int fd, int unit, unsigned long request, void* arg, int* result) {
  *result = do_ioctl(st, fd, unit, request, arg);
  return true;
}

bool mtd_read(State& st, int fd, int unit, void* buf, size_t n, ssize_t* result) {
  const MtdFaults& f = st.mtd.mtd_faults;
  if (int e = f.raw(kReadFault)) {
    errno = e;
    *result = -1;
    return true;
  }
  n = capped(f, kShortReadFault, n);
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (f.on(kReadEndFault) && pos >= 0) {
    const uint64_t end = static_cast<uint64_t>(f.count(kReadEndFault));
    const uint64_t at = static_cast<uint64_t>(pos);
    if (at >= end) n = 0;
    else if (n > end - at) n = static_cast<size_t>(end - at);
  }
  *result = real::read(fd, buf, n);
  if (*result >= 0) {
    int e = errno;
    record_event(st.events, EventKind::mtd_read, unit, pos, *result);
    errno = e;
  }
  return true;
}

bool mtd_write(State& st, int fd, int unit, const void* buf, size_t n, ssize_t* result) {
  MtdFaults& f = st.mtd.mtd_faults;
  *result = -1;
  if (!writable(fd)) {
    errno = EBADF;
    return true;
  }
  if (int e = f.raw(kWriteFault)) {
    errno = e;
    return true;
  }
  // A slow flash: the write takes this long before anything is stored.
  if (f.on(kWriteDelayFault)) {
    const timespec delay{f.count(kWriteDelayFault) / 1000, f.count(kWriteDelayFault) % 1000 * 1000000L};
    nanosleep(&delay, nullptr);
  }
  const uint64_t size = st.mtd.size.load(std::memory_order_relaxed);
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return true;
  // As the kernel's MTD character device: nothing fits at or past the end,
  // and a write that runs over it is cut short.
  if (static_cast<uint64_t>(pos) >= size) {
    errno = n ? ENOSPC : 0;
    *result = n ? -1 : 0;
    return true;
  }
  if (n > size - static_cast<uint64_t>(pos)) n = static_cast<size_t>(size - static_cast<uint64_t>(pos));
  n = capped(f, kShortWriteFault, n);
  const Damage damage = damage_for(f, static_cast<uint64_t>(pos), n);
  if (program_range(fd, static_cast<uint64_t>(pos), static_cast<const unsigned char*>(buf), n, damage) != 0) {
    errno = EIO;
    return true;
  }
  lseek(fd, pos + static_cast<off_t>(n), SEEK_SET);
  record_event(st.events, EventKind::mtd_write, unit, pos, static_cast<int64_t>(n));
  *result = static_cast<ssize_t>(n);
  return true;
}

}  // namespace

const DeviceOps mtd_ops = {
    .name = "mtd",
    .match = mtd_match,
    .open = mtd_open,
    .faults = mtd_faults,
    .close = nullptr,
    .ioctl = mtd_ioctl,
    .read = mtd_read,
    .write = mtd_write,
    .tcgetattr = nullptr,
    .tcsetattr = nullptr,
    .tcflush = nullptr,
};

}  // namespace devsim
