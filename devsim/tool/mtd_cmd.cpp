// devsim commands for the simulated MTD partition /dev/mtd5: its part of
// up/down/status/fault, and "devsim mtd create|show|export".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"

namespace devsim::tool {
namespace {

// Reads the whole of FILE into data; false with a message in err when it
// cannot be read or does not fit a partition of max bytes.
bool read_file(const std::string& path, uint32_t max, std::vector<unsigned char>& data, std::string& err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = "cannot read " + path + ": " + strerror(errno);
    if (n <= 0) break;
    data.insert(data.end(), buf, buf + n);
    if (data.size() > max) {
      err = path + " is larger than the partition (" + std::to_string(max) + " bytes)";
      break;
    }
  }
  close(fd);
  return err.empty();
}

bool size_ok(long size) {
  return size >= static_cast<long>(kMtdMinSize) && size <= static_cast<long>(kMtdMaxSize) &&
         size % static_cast<long>(kMtdEraseSize) == 0;
}

std::string size_error(const char* what, long size) {
  return std::string(what) + " must be a multiple of the " + std::to_string(kMtdEraseSize) +
         "-byte erase block from " + std::to_string(kMtdMinSize) + " to " + std::to_string(kMtdMaxSize) +
         " bytes, not " + std::to_string(size);
}

uint32_t checked_size(long size, const char* what) {
  if (!size_ok(size)) usage_error("%s", size_error(what, size).c_str());
  return static_cast<uint32_t>(size);
}

void make_image(Context& ctx, uint32_t size, const std::string& from) {
  std::vector<unsigned char> data;
  std::string err;
  if (!from.empty() && !read_file(from, size, data, err)) fail("%s", err.c_str());
  if (int e = mtd_make_image(ctx.need_state().mtd, ctx.dir.c_str(), size, data.data(), data.size()))
    fail("cannot create the MTD image in %s: %s", ctx.dir.c_str(), strerror(e));
}

// The partition's image, opened directly (not through the simulated node,
// which would record events and obey faults).
int open_image(Context& ctx, uint32_t* size) {
  MtdState& m = ctx.need_state().mtd;
  if (!m.present.load()) fail("the device has no MTD partition (run 'devsim mtd create')");
  *size = m.size.load();
  int fd = open(m.image_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open %s: %s", m.image_path, strerror(errno));
  return fd;
}

int create_sub(Context& ctx, int argc, char** argv) {
  State& st = ctx.need_state();
  long size = static_cast<long>(st.mtd.present.load() ? st.mtd.size.load() : kMtdMinSize);
  std::string from;
  for (int i = 0; i < argc; i += 2) {
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!strcmp(argv[i], "--size")) {
      size = parse_long(val, 0, LONG_MAX, "--size");
    } else if (!strcmp(argv[i], "--from")) {
      if (!val || !*val) usage_error("--from needs a file");
      from = val;
    } else {
      usage_error("mtd create: unknown option '%s'", argv[i]);
    }
  }
  make_image(ctx, checked_size(size, "--size"), from);
  printf("mtd5: %u bytes, erased%s%s\n", st.mtd.size.load(), from.empty() ? "" : ", loaded from ",
         from.c_str());
  return 0;
}

// Lines as "hexdump -C" prints them: offset, 16 bytes, their printable text.
int show_sub(Context& ctx, int argc, char** argv) {
  uint32_t size = 0;
  long offset = 0, length = 256;
  for (int i = 0; i < argc; i += 2) {
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!strcmp(argv[i], "--offset")) {
      offset = parse_long(val, 0, kMtdMaxSize, "--offset");
    } else if (!strcmp(argv[i], "--length")) {
      length = parse_long(val, 1, kMtdMaxSize, "--length");
    } else {
      usage_error("mtd show: unknown option '%s'", argv[i]);
    }
  }
  int fd = open_image(ctx, &size);
  if (offset >= static_cast<long>(size)) fail("--offset %ld is past the partition's end (%u bytes)", offset, size);
  if (length > static_cast<long>(size) - offset) length = static_cast<long>(size) - offset;
  std::vector<unsigned char> data(static_cast<size_t>(length));
  ssize_t n = pread(fd, data.data(), data.size(), offset);
  close(fd);
  if (n != static_cast<ssize_t>(data.size())) fail("cannot read the MTD image: %s", strerror(errno));
  for (size_t row = 0; row < data.size(); row += 16) {
    printf("%08lx ", static_cast<unsigned long>(offset) + row);
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) putchar(' ');
      if (row + i < data.size())
        printf(" %02x", data[row + i]);
      else
        fputs("   ", stdout);
    }
    fputs("  |", stdout);
    for (size_t i = 0; i < 16 && row + i < data.size(); ++i) {
      unsigned char c = data[row + i];
      putchar(c >= 0x20 && c < 0x7f ? c : '.');
    }
    fputs("|\n", stdout);
  }
  return 0;
}

int export_sub(Context& ctx, int argc, char** argv) {
  if (argc != 1 || !*argv[0]) usage_error("usage: devsim mtd export FILE");
  uint32_t size = 0;
  int in = open_image(ctx, &size);
  std::vector<unsigned char> data(size);
  ssize_t n = pread(in, data.data(), size, 0);
  close(in);
  if (n != static_cast<ssize_t>(size)) fail("cannot read the MTD image: %s", strerror(errno));
  int out = open(argv[0], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) fail("cannot create %s: %s", argv[0], strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(out, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail("cannot write %s: %s", argv[0], strerror(errno));
    done += static_cast<size_t>(w);
  }
  if (close(out) != 0) fail("cannot write %s: %s", argv[0], strerror(errno));
  return 0;
}

int mtd_command(Context& ctx, int argc, char** argv) {
  if (argc < 2) usage_error("mtd needs a subcommand: create, show or export");
  const char* sub = argv[1];
  if (!strcmp(sub, "create")) return create_sub(ctx, argc - 2, argv + 2);
  if (!strcmp(sub, "show")) return show_sub(ctx, argc - 2, argv + 2);
  if (!strcmp(sub, "export")) return export_sub(ctx, argc - 2, argv + 2);
  usage_error("mtd: unknown subcommand '%s' (create, show or export)", sub);
}

const Command mtd_commands[] = {
    {"mtd", "create [--size BYTES] [--from FILE]", "make /dev/mtd5 anew: erased, or loaded from FILE",
     mtd_command},
    {"mtd", "show [--offset N] [--length N]", "hexdump a range of /dev/mtd5 (default: its first 256 bytes)",
     mtd_command},
    {"mtd", "export FILE", "copy the whole partition to FILE", mtd_command},
    {nullptr, nullptr, nullptr, nullptr},
};

// Reports a bad option by its result rather than by exiting, so that "up"
// takes down what it has made so far.
int mtd_up(Context& ctx, const UpOptions& opts) {
  if (!size_ok(opts.mtd_size)) {
    fprintf(stderr, "devsim: %s\nTry 'devsim help'.\n", size_error("--mtd-size", opts.mtd_size).c_str());
    return 2;
  }
  uint32_t size = static_cast<uint32_t>(opts.mtd_size);
  std::vector<unsigned char> data;
  std::string err;
  if (!opts.mtd_image.empty() && !read_file(opts.mtd_image, size, data, err)) {
    fprintf(stderr, "devsim: %s\n", err.c_str());
    return 1;
  }
  if (int e = mtd_make_image(ctx.need_state().mtd, ctx.dir.c_str(), size, data.data(), data.size())) {
    fprintf(stderr, "devsim: cannot create the MTD image in %s: %s\n", ctx.dir.c_str(), strerror(e));
    return 1;
  }
  return 0;
}

void mtd_down(Context& ctx) {
  // The state may be gone or of another build; the image file goes regardless.
  if (State* st = map_state(ctx.dir.c_str(), false)) {
    mtd_remove_image(st->mtd);
    unmap_state(st);
  }
  unlink(file_in_dir(ctx, kMtdImageName).c_str());
}

void mtd_status(Context& ctx, FILE* out) {
  MtdState& m = ctx.need_state().mtd;
  if (!m.present.load()) {
    fputs("mtd5: absent\n", out);
    return;
  }
  fprintf(out, "mtd5: %u bytes, erase block %u, image %s\n", m.size.load(), kMtdEraseSize, m.image_path);
}

}  // namespace

const Module mtd_module = {
    .name = "mtd",
    .commands = mtd_commands,
    .up = mtd_up,
    .down = mtd_down,
    .status = mtd_status,
    .fault = nullptr,
};

}  // namespace devsim::tool
