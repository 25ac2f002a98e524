// The recording preload of `devsim record`. Every call goes on to the next
// definition (the real driver, or the simulator's preload behind this one);
// what a program does on "/dev/ttyM<N>" is appended to the log named by
// $DEVSIM_RECORD_LOG, a line per call, with the monotonic time:
//
//   NS PID PORT open FLAGS          NS PID PORT close
//   NS PID PORT r HEX               bytes the program read
//   NS PID PORT w HEX               bytes the driver took from a write
//   NS PID PORT tcsetattr IFLAG OFLAG CFLAG LFLAG   (hex, as accepted)
//   NS PID PORT tcflush SELECTOR    NS PID PORT iface CODE
//   NS PID PORT mget|mset|mbis|mbic WORD            (hex modem word)
//   NS PID PORT brk on|off          NS PID PORT sendbreak MS
//   NS PID -1 lcm CMD POINT VALUE   a DIO command on "/dev/lcm" that succeeded
//
// Long data takes several lines with one time. Descriptors that a program
// duplicates are not followed.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#define RECORD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kMaxFd = 1 << 16;
constexpr size_t kHexChunk = 256;  // data bytes per log line
// The serial driver's private interface-select request.
constexpr unsigned long kSetInterface = 0x442;

// The port each descriptor has open, + 1; 0 for none; kLcm for "/dev/lcm".
std::atomic<int16_t> g_port[kMaxFd];
constexpr int16_t kLcm = -1;
// The control driver's DIO commands: set DO, get DO, get DI, each on a
// record of two native ints (point, value).
constexpr unsigned long kLcmSetDout = 15, kLcmGetDin = 17;

template <class Fn>
Fn next(std::atomic<Fn>& cache, const char* name) {
  Fn fn = cache.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    cache.store(fn, std::memory_order_release);
  }
  return fn;
}

#define RECORD_NEXT(name, type)              \
  static std::atomic<type> cache{nullptr}; \
  type fn = next(cache, name)

int real_open(const char* path, int flags, mode_t mode) {
  using Fn = int (*)(const char*, int, ...);
  RECORD_NEXT("open", Fn);
  return fn(path, flags, mode);
}

int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
  using Fn = int (*)(int, const char*, int, ...);
  RECORD_NEXT("openat", Fn);
  return fn(dirfd, path, flags, mode);
}

ssize_t real_write(int fd, const void* buf, size_t n) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  RECORD_NEXT("write", Fn);
  return fn(fd, buf, n);
}

ssize_t real_read(int fd, void* buf, size_t n) {
  using Fn = ssize_t (*)(int, void*, size_t);
  RECORD_NEXT("read", Fn);
  return fn(fd, buf, n);
}

int real_close(int fd) {
  using Fn = int (*)(int);
  RECORD_NEXT("close", Fn);
  return fn(fd);
}

int real_ioctl(int fd, unsigned long request, void* arg) {
  using Fn = int (*)(int, unsigned long, ...);
  RECORD_NEXT("ioctl", Fn);
  return fn(fd, request, arg);
}

// The log, opened at the first call on a port; -1 while there is none.
pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
int g_log = -2;  // -2: not tried yet

int log_fd() {
  pthread_mutex_lock(&g_log_lock);
  if (g_log == -2) {
    const char* path = getenv("DEVSIM_RECORD_LOG");
    g_log = path && *path ? real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  }
  const int fd = g_log;
  pthread_mutex_unlock(&g_log_lock);
  return fd;
}

// "/dev/ttyM<N>" with N in decimal as sio writes it.
int port_of_path(const char* path) {
  static constexpr char kPrefix[] = "/dev/ttyM";
  if (!path || strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  const char* num = path + sizeof kPrefix - 1;
  if (!*num || (num[0] == '0' && num[1])) return -1;
  int n = 0;
  for (const char* c = num; *c; ++c) {
    if (*c < '0' || *c > '9' || n > 1000) return -1;
    n = n * 10 + (*c - '0');
  }
  return n;
}

int port_of_fd(int fd) {
  return fd >= 0 && fd < kMaxFd ? g_port[fd].load(std::memory_order_acquire) - 1 : -1;
}

// One log line: the time, pid and port, then what fmt gives, then data in
// hex if any. Keeps errno as the call left it.
void log_line(int port, const void* data, size_t n, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void log_line(int port, const void* data, size_t n, const char* fmt, ...) {
  const int saved = errno;
  const int fd = log_fd();
  if (fd >= 0) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const unsigned long long ns =
        static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull + static_cast<unsigned long long>(ts.tv_nsec);
    char head[160];
    int h = snprintf(head, sizeof head, "%llu %d %d ", ns, static_cast<int>(getpid()), port);
    va_list ap;
    va_start(ap, fmt);
    h += vsnprintf(head + h, sizeof head - static_cast<size_t>(h), fmt, ap);
    va_end(ap);
    if (h >= static_cast<int>(sizeof head)) h = sizeof head - 1;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    size_t off = 0;
    do {
      static constexpr char kHex[] = "0123456789abcdef";
      char line[sizeof head + 2 + 2 * kHexChunk];
      memcpy(line, head, static_cast<size_t>(h));
      size_t len = static_cast<size_t>(h);
      const size_t take = n - off < kHexChunk ? n - off : kHexChunk;
      if (take) line[len++] = ' ';
      for (size_t i = 0; i < take; ++i) {
        line[len++] = kHex[bytes[off + i] >> 4];
        line[len++] = kHex[bytes[off + i] & 15];
      }
      line[len++] = '\n';
      // One write a line: lines of several processes do not mix.
      real_write(fd, line, len);
      off += take;
    } while (off < n);
  }
  errno = saved;
}

int opened(const char* path, int flags, int fd) {
  if (path && !strcmp(path, "/dev/lcm") && fd >= 0 && fd < kMaxFd) {
    g_port[fd].store(kLcm, std::memory_order_release);
    return fd;
  }
  const int port = port_of_path(path);
  if (port < 0 || fd < 0 || fd >= kMaxFd) return fd;
  g_port[fd].store(static_cast<int16_t>(port + 1), std::memory_order_release);
  log_line(port, nullptr, 0, "open 0x%x", static_cast<unsigned>(flags));
  return fd;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int ioctl_logged(int fd, unsigned long request, void* arg) {
  const int result = real_ioctl(fd, request, arg);
  if (fd >= 0 && fd < kMaxFd && g_port[fd].load(std::memory_order_acquire) == kLcm) {
    if (result == 0 && arg && request >= kLcmSetDout && request <= kLcmGetDin) {
      const int32_t* r = static_cast<const int32_t*>(arg);
      log_line(-1, nullptr, 0, "lcm %lu %d %d", request, static_cast<int>(r[0]), static_cast<int>(r[1]));
    }
    return result;
  }
  const int port = port_of_fd(fd);
  if (port < 0 || result != 0) return result;
  const int* word = static_cast<const int*>(arg);
  switch (request) {
    case TIOCMGET:
      if (word) log_line(port, nullptr, 0, "mget 0x%x", static_cast<unsigned>(*word));
      break;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
      if (word)
        log_line(port, nullptr, 0, "%s 0x%x", request == TIOCMSET ? "mset" : request == TIOCMBIS ? "mbis" : "mbic",
                 static_cast<unsigned>(*word));
      break;
    case TIOCSBRK:
    case TIOCCBRK:
      log_line(port, nullptr, 0, "brk %s", request == TIOCSBRK ? "on" : "off");
      break;
    case TCSBRK:
      // Argument 0: a break of about a quarter of a second; else tcdrain.
      if (reinterpret_cast<intptr_t>(arg) == 0) log_line(port, nullptr, 0, "sendbreak 250");
      break;
    case TCSBRKP:
      log_line(port, nullptr, 0, "sendbreak %ld", static_cast<long>(reinterpret_cast<intptr_t>(arg)) * 100);
      break;
    case kSetInterface:
      if (word) log_line(port, nullptr, 0, "iface %d", *word);
      break;
    default:
      break;
  }
  return result;
}

}  // namespace

RECORD_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(path, flags, real_open(path, flags, mode));
}

RECORD_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(path, flags, real_open(path, flags | O_LARGEFILE, mode));
}

RECORD_EXPORT int __open_2(const char* path, int flags) { return opened(path, flags, real_open(path, flags, 0)); }

RECORD_EXPORT int __open64_2(const char* path, int flags) {
  return opened(path, flags, real_open(path, flags | O_LARGEFILE, 0));
}

RECORD_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(path, flags, real_openat(dirfd, path, flags, mode));
}

RECORD_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(path, flags, real_openat(dirfd, path, flags | O_LARGEFILE, mode));
}

RECORD_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return opened(path, flags, real_openat(dirfd, path, flags, 0));
}

RECORD_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return opened(path, flags, real_openat(dirfd, path, flags | O_LARGEFILE, 0));
}

RECORD_EXPORT int close(int fd) {
  const int port = port_of_fd(fd);
  if (fd >= 0 && fd < kMaxFd && g_port[fd].load(std::memory_order_acquire) == kLcm) g_port[fd].store(0);
  if (port >= 0) {
    // Forgotten before the kernel may hand the number out again.
    g_port[fd].store(0, std::memory_order_release);
    log_line(port, nullptr, 0, "close");
  }
  return real_close(fd);
}

RECORD_EXPORT ssize_t read(int fd, void* buf, size_t n) {
  const ssize_t got = real_read(fd, buf, n);
  if (got > 0)
    if (const int port = port_of_fd(fd); port >= 0) log_line(port, buf, static_cast<size_t>(got), "r");
  return got;
}

RECORD_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t /*buflen*/) { return read(fd, buf, n); }

RECORD_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  const ssize_t put = real_write(fd, buf, n);
  if (put > 0)
    if (const int port = port_of_fd(fd); port >= 0) log_line(port, buf, static_cast<size_t>(put), "w");
  return put;
}

RECORD_EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return ioctl_logged(fd, request, arg);
}

// 32-bit glibc's entry for programs built with 64-bit time.
RECORD_EXPORT int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return ioctl_logged(fd, request, arg);
}

RECORD_EXPORT int tcsetattr(int fd, int action, const termios* tio) {
  using Fn = int (*)(int, int, const termios*);
  RECORD_NEXT("tcsetattr", Fn);
  const int result = fn(fd, action, tio);
  if (const int port = port_of_fd(fd); port >= 0 && result == 0 && tio)
    log_line(port, nullptr, 0, "tcsetattr 0x%x 0x%x 0x%x 0x%x", static_cast<unsigned>(tio->c_iflag),
             static_cast<unsigned>(tio->c_oflag), static_cast<unsigned>(tio->c_cflag),
             static_cast<unsigned>(tio->c_lflag));
  return result;
}

RECORD_EXPORT int tcflush(int fd, int selector) {
  using Fn = int (*)(int, int);
  RECORD_NEXT("tcflush", Fn);
  const int result = fn(fd, selector);
  if (const int port = port_of_fd(fd); port >= 0 && result == 0) log_line(port, nullptr, 0, "tcflush %d", selector);
  return result;
}

// glibc sends this request from inside, past the ioctl above.
RECORD_EXPORT int tcsendbreak(int fd, int duration) {
  if (duration <= 0) return ioctl_logged(fd, TCSBRK, nullptr);
  return ioctl_logged(fd, TCSBRKP, reinterpret_cast<void*>(static_cast<intptr_t>((duration + 99) / 100)));
}
