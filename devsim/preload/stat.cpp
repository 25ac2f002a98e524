// stat, lstat, statx and access of the device's nodes. A node that a program
// can open answers as a character device, so that ls and a library's checks
// before an open (pyserial's, for one) see what the device has: the
// attributes of what stands in for it (the port's pty, the lcm's /dev/null,
// the partition's image) with the type of a character device, no size, and
// no write permission while the node is read-only. An absent node, or one
// with the missing fault, is ENOENT, as its open is.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "devices.h"
#include "next_symbol.h"

#define DEVSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace devsim {
namespace {

// A node of the device, as a path names it.
struct Node {
  char backing[1024];  // the real file that stands in for it
  bool readonly;
  dev_t rdev;          // its device number, when the backing is no device
};

enum class Lookup { not_ours, absent, found };

// The MTD character device of partition 5, as on the device.
constexpr unsigned kMtdMajor = 90;
constexpr unsigned kMtd5Minor = 10;

bool copy_path(char (&to)[1024], const char* from) {
  const size_t n = strnlen(from, sizeof to);
  if (n == 0 || n == sizeof to) return false;
  memcpy(to, from, n + 1);
  return true;
}

// Paths are matched as open matches them: absolute, exactly the node's name.
Lookup look_up(const char* path, Node* node) {
  if (!path || path[0] != '/') return Lookup::not_ours;
  const DeviceOps* ops = nullptr;
  int unit = -1;
  for (const DeviceOps* d : {&serial_ops, &lcm_ops, &mtd_ops}) {
    if (d->match(path, &unit)) {
      ops = d;
      break;
    }
  }
  if (!ops) return Lookup::not_ours;
  State* st = current_state();
  if (!st) return Lookup::not_ours;  // no device up: the machine's own node, if any
  if (unit < 0) return Lookup::absent;
  const NodeFaults* f = ops->faults(*st, unit);
  if (f && f->on(kNodeMissing)) return Lookup::absent;
  node->readonly = f && f->on(kNodeReadonly);
  node->rdev = 0;
  bool present = false;
  if (ops == &serial_ops) {
    const PortState& p = st->serial.port[unit];
    present = p.present.load(std::memory_order_acquire) && copy_path(node->backing, p.tty_path);
  } else if (ops == &lcm_ops) {
    present = copy_path(node->backing, "/dev/null");
  } else {
    present = st->mtd.present.load(std::memory_order_acquire) && copy_path(node->backing, st->mtd.image_path);
    node->rdev = makedev(kMtdMajor, kMtd5Minor);
  }
  return present ? Lookup::found : Lookup::absent;
}

template <class Stat>
void as_char_device(const Node& node, Stat* st) {
  if (!S_ISCHR(st->st_mode)) st->st_rdev = node.rdev;
  st->st_mode = S_IFCHR | (st->st_mode & 07777 & (node.readonly ? ~0222u : ~0u));
  st->st_size = 0;
  st->st_blocks = 0;
}

void as_char_device(const Node& node, struct statx* stx) {
  if (!S_ISCHR(stx->stx_mode)) {
    stx->stx_rdev_major = major(node.rdev);
    stx->stx_rdev_minor = minor(node.rdev);
  }
  stx->stx_mode = static_cast<uint16_t>(S_IFCHR | (stx->stx_mode & 07777 & (node.readonly ? ~0222u : ~0u)));
  stx->stx_size = 0;
  stx->stx_blocks = 0;
}

// Runs real(path) for another path, real(backing) for a node, and makes
// what it filled in a character device's.
template <class Buf, class Real>
int stat_node(const char* path, Buf* buf, Real real) {
  Node node;
  switch (look_up(path, &node)) {
    case Lookup::not_ours: return real(path);
    case Lookup::absent: errno = ENOENT; return -1;
    case Lookup::found: break;
  }
  const int rc = real(static_cast<const char*>(node.backing));
  if (rc == 0) as_char_device(node, buf);
  return rc;
}

// Runs real(path) for another path, real(backing) for a node: a question
// that the node's stand-in answers as well as a device would.
template <class Result, class Real>
Result ask_node(const char* path, int mode, Real real) {
  Node node;
  switch (look_up(path, &node)) {
    case Lookup::not_ours: return real(path);
    case Lookup::absent: errno = ENOENT; return -1;
    case Lookup::found: break;
  }
  if ((mode & W_OK) && node.readonly) {
    errno = EACCES;
    return -1;
  }
  return real(static_cast<const char*>(node.backing));
}

template <class Real>
int access_node(const char* path, int mode, Real real) {
  return ask_node<int>(path, mode, real);
}

}  // namespace
}  // namespace devsim

using devsim::access_node;
using devsim::ask_node;
using devsim::stat_node;

// A stat of a node by path follows no link (a node is none), so lstat and
// AT_SYMLINK_NOFOLLOW answer as stat does; a directory descriptor does not
// matter for an absolute path.
#define DEVSIM_STAT(name, Buf)                                                 \
  DEVSIM_EXPORT int name(const char* path, Buf* buf) {                        \
    using Fn = int (*)(const char*, Buf*);                                     \
    DEVSIM_NEXT(#name, Fn);                                                    \
    return stat_node(path, buf, [&](const char* p) { return fn(p, buf); });   \
  }
#define DEVSIM_STATAT(name, Buf)                                                    \
  DEVSIM_EXPORT int name(int dirfd, const char* path, Buf* buf, int flags) {       \
    using Fn = int (*)(int, const char*, Buf*, int);                                \
    DEVSIM_NEXT(#name, Fn);                                                         \
    return stat_node(path, buf, [&](const char* p) { return fn(dirfd, p, buf, flags); }); \
  }

DEVSIM_STAT(stat, struct stat)
DEVSIM_STAT(lstat, struct stat)
DEVSIM_STATAT(fstatat, struct stat)
DEVSIM_STAT(stat64, struct stat64)
DEVSIM_STAT(lstat64, struct stat64)
DEVSIM_STATAT(fstatat64, struct stat64)

#if __WORDSIZE == 32 && __GLIBC_PREREQ(2, 34)
// 32-bit glibc's entries for programs built with 64-bit time
// (_TIME_BITS=64): a stat record of glibc's own, laid out by its header
// with 64-bit times, which this file (built without) has no name for.
namespace devsim {
struct Timespec64 {
  int64_t tv_sec;
  int64_t tv_nsec;  // and padding: only the size and alignment matter here
};
struct StatTime64 {
#define __struct_timespec Timespec64
#include <bits/struct_stat_time64_helper.h>
};
static_assert(sizeof(StatTime64) == 112);
}  // namespace devsim

DEVSIM_STAT(__stat64_time64, devsim::StatTime64)
DEVSIM_STAT(__lstat64_time64, devsim::StatTime64)
DEVSIM_STATAT(__fstatat64_time64, devsim::StatTime64)
#endif

DEVSIM_EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf) {
  using Fn = int (*)(int, const char*, int, unsigned, struct statx*);
  DEVSIM_NEXT("statx", Fn);
  return stat_node(path, buf, [&](const char* p) { return fn(dirfd, p, flags, mask, buf); });
}

DEVSIM_EXPORT int access(const char* path, int mode) {
  using Fn = int (*)(const char*, int);
  DEVSIM_NEXT("access", Fn);
  return access_node(path, mode, [&](const char* p) { return fn(p, mode); });
}

DEVSIM_EXPORT int faccessat(int dirfd, const char* path, int mode, int flags) {
  using Fn = int (*)(int, const char*, int, int);
  DEVSIM_NEXT("faccessat", Fn);
  return access_node(path, mode, [&](const char* p) { return fn(dirfd, p, mode, flags); });
}

DEVSIM_EXPORT int euidaccess(const char* path, int mode) {
  using Fn = int (*)(const char*, int);
  DEVSIM_NEXT("euidaccess", Fn);
  return access_node(path, mode, [&](const char* p) { return fn(p, mode); });
}

DEVSIM_EXPORT int eaccess(const char* path, int mode) { return euidaccess(path, mode); }

// ls -l asks for a file's security label and ACL: the stand-in's answer
// (usually none) is the node's.
#define DEVSIM_GETXATTR(name)                                                         \
  DEVSIM_EXPORT ssize_t name(const char* path, const char* attr, void* value, size_t size) { \
    using Fn = ssize_t (*)(const char*, const char*, void*, size_t);                  \
    DEVSIM_NEXT(#name, Fn);                                                            \
    return ask_node<ssize_t>(path, 0, [&](const char* p) { return fn(p, attr, value, size); }); \
  }
#define DEVSIM_LISTXATTR(name)                                                         \
  DEVSIM_EXPORT ssize_t name(const char* path, char* list, size_t size) {              \
    using Fn = ssize_t (*)(const char*, char*, size_t);                                \
    DEVSIM_NEXT(#name, Fn);                                                             \
    return ask_node<ssize_t>(path, 0, [&](const char* p) { return fn(p, list, size); }); \
  }

DEVSIM_GETXATTR(getxattr)
DEVSIM_GETXATTR(lgetxattr)
DEVSIM_LISTXATTR(listxattr)
DEVSIM_LISTXATTR(llistxattr)
