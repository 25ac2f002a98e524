// devsim commands for the simulated MTD partition /dev/mtd5: its part of
// up/down/status/fault, and "devsim mtd create|show|export".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "../core/config_image.h"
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

using Plan = MtdPlan;

// The options that say what a partition is to be, as given (null: not given).
struct Request {
  const char* size = nullptr;
  const char* erase_size = nullptr;
  const char* from = nullptr;
  const char* config = nullptr;  // "be" or "le"
};

// Option names as the command spells them, for its messages.
struct Spelling {
  const char* size;
  const char* erase_size;
  const char* from;
  const char* config;
};

// A problem with a request: the message and the exit status (2 usage, 1 file).
struct Problem {
  std::string message;
  int status = 0;
};

bool parse_u32(const char* text, uint64_t* v) {
  uint32_t n = 0;
  if (!fieldkit::cli::parse_u32(text, &n)) return false;
  *v = n;
  return true;
}

std::string erase_sizes_text() {
  std::string out;
  for (size_t i = 0; i < std::size(kMtdEraseSizes); ++i)
    out += (i == 0 ? "" : i + 1 == std::size(kMtdEraseSizes) ? " or " : ", ") + std::to_string(kMtdEraseSizes[i]);
  return out;
}

// Turns a request into a plan without touching any device: the sizes are
// checked and a file is read here, so that nothing fails later. size_now is
// the size to keep when none is given and it suits the erase block (0: none).
bool make_plan(const Request& req, const Spelling& names, uint32_t size_now, Plan* plan, Problem* problem) {
  auto usage = [&](const std::string& m) {
    *problem = {m, 2};
    return false;
  };
  uint64_t erase = kMtdEraseSize;
  if (req.erase_size && (!parse_u32(req.erase_size, &erase) || !mtd_erase_size_ok(static_cast<uint32_t>(erase))))
    return usage(std::string(names.erase_size) + " must be " + erase_sizes_text() + ", not '" + req.erase_size + "'");
  uint64_t size = size_now && mtd_size_ok(size_now, static_cast<uint32_t>(erase)) ? size_now : erase;
  if (req.size && (!parse_u32(req.size, &size) || !mtd_size_ok(size, static_cast<uint32_t>(erase))))
    return usage(std::string(names.size) + " must be a whole number of " + std::to_string(erase) +
                 "-byte erase blocks, from " + std::to_string(erase) + " to " + std::to_string(kMtdMaxSize) +
                 " bytes, not '" + req.size + "'");
  if (req.from && req.config)
    return usage(std::string(names.from) + " and " + names.config + " cannot go together");
  plan->size = static_cast<uint32_t>(size);
  plan->erase_size = static_cast<uint32_t>(erase);
  if (req.config) {
    const bool be = !strcmp(req.config, "be");
    if (!be && strcmp(req.config, "le") != 0)
      return usage(std::string("the byte order must be be or le, not '") + req.config + "'");
    unsigned char image[kConfigImageSize];
    make_config_image(image, be);
    plan->data.assign(image, image + sizeof image);
    plan->contents = be ? "an empty configuration, big-endian" : "an empty configuration, little-endian";
  } else if (req.from) {
    if (!*req.from) return usage(std::string(names.from) + " needs a file");
    std::string err;
    if (!read_file(req.from, plan->size, plan->data, err)) {
      *problem = {err, 1};
      return false;
    }
    plan->contents = std::string("erased, loaded from ") + req.from;
  }
  return true;
}

// Puts the plan in place as the device's partition; false with a message.
bool carry_out(Context& ctx, const Plan& plan, std::string* err) {
  if (int e = mtd_make_image(ctx.need_state().mtd, ctx.dir.c_str(), plan.size, plan.erase_size, plan.data.data(),
                             plan.data.size())) {
    *err = "cannot create the MTD image in " + ctx.dir + ": " + strerror(e);
    return false;
  }
  return true;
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

namespace cli = fieldkit::cli;

constexpr const char* kCreateArgs = "[--size BYTES] [--erase-size BYTES] [--from FILE | --config [--order be|le]]";
constexpr const char* kCreateHelp = "make /dev/mtd5 anew: erased, loaded from FILE, or an empty configuration";
constexpr const char* kShowArgs = "[--offset N] [--length N]";
constexpr const char* kShowHelp = "hexdump a range of /dev/mtd5 (default: its first 256 bytes)";

enum MtdOption { kSize = 256, kEraseSize, kFrom, kConfig, kOrder, kOffset, kLength };

constexpr cli::Option kCreateOptions[] = {
    {"size", kSize, "BYTES", "the partition's size (default: as it is, else one erase block)"},
    {"erase-size", kEraseSize, "BYTES", "its erase block's size"},
    {"from", kFrom, "FILE", "its bytes from FILE, the rest erased"},
    {"config", kConfig, nullptr, "an empty, valid bootloader configuration"},
    {"order", kOrder, "be|le", "the configuration's byte order (default be)"},
    {nullptr, 0, nullptr, nullptr},
};

constexpr cli::Option kShowOptions[] = {
    {"offset", kOffset, "N", "the first byte shown"},
    {"length", kLength, "N", "how many bytes (default 256)"},
    {nullptr, 0, nullptr, nullptr},
};

Request g_create;
const char* g_order = nullptr;
long g_offset = 0;
long g_length = 256;

void on_mtd_option(int id, const char* arg) {
  switch (id) {
    case kSize: g_create.size = arg; break;
    case kEraseSize: g_create.erase_size = arg; break;
    case kFrom: g_create.from = arg; break;
    case kConfig: g_create.config = "be"; break;
    case kOrder: g_order = arg; break;
    case kOffset: g_offset = parse_long(arg, 0, kMtdMaxSize, "--offset"); break;
    case kLength: g_length = parse_long(arg, 1, kMtdMaxSize, "--length"); break;
  }
}

// Each subcommand gets its name as argv[0].
int create_sub(Context& ctx, int argc, char** argv) {
  if (parse_options("mtd create", kCreateArgs, kCreateHelp, kCreateOptions, argc, argv, on_mtd_option) != 0)
    usage_error("mtd create: unexpected '%s'", argv[0]);
  State& st = ctx.need_state();
  Request req = g_create;
  const char* order = g_order;
  if (order && !req.config) usage_error("--order goes with --config");
  if (order) req.config = order;
  Plan plan;
  Problem problem;
  const uint32_t size_now = st.mtd.present.load() ? st.mtd.size.load() : 0;
  if (!make_plan(req, {"--size", "--erase-size", "--from", "--config"}, size_now, &plan, &problem)) {
    if (problem.status == 2) usage_error("%s", problem.message.c_str());
    fail("%s", problem.message.c_str());
  }
  std::string err;
  if (!carry_out(ctx, plan, &err)) fail("%s", err.c_str());
  printf("mtd5: %u bytes, erase block %u, %s\n", plan.size, plan.erase_size, plan.contents.c_str());
  return 0;
}

// Lines as "hexdump -C" prints them: offset, 16 bytes, their printable text.
int show_sub(Context& ctx, int argc, char** argv) {
  if (parse_options("mtd show", kShowArgs, kShowHelp, kShowOptions, argc, argv, on_mtd_option) != 0)
    usage_error("mtd show: unexpected '%s'", argv[0]);
  uint32_t size = 0;
  const long offset = g_offset;
  long length = g_length;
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
  if (argc != 2 || !*argv[1]) usage_error("usage: devsim mtd export FILE");
  const char* file = argv[1];
  uint32_t size = 0;
  int in = open_image(ctx, &size);
  std::vector<unsigned char> data(size);
  ssize_t n = pread(in, data.data(), size, 0);
  close(in);
  if (n != static_cast<ssize_t>(size)) fail("cannot read the MTD image: %s", strerror(errno));
  int out = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) fail("cannot create %s: %s", file, strerror(errno));
  if (cli::write_full(out, data.data(), data.size()) != 0) fail("cannot write %s: %s", file, strerror(errno));
  if (close(out) != 0) fail("cannot write %s: %s", file, strerror(errno));
  return 0;
}

const Command mtd_subcommands[] = {
    {"create", kCreateArgs, kCreateHelp, create_sub},
    {"show", kShowArgs, kShowHelp, show_sub},
    {"export", "FILE", "copy the whole partition to FILE", export_sub},
    {nullptr, nullptr, nullptr, nullptr},
};

const Command mtd_commands[] = {
    {"mtd", "", "", nullptr, mtd_subcommands},
    {nullptr, nullptr, nullptr, nullptr},
};

// Checks the partition's options and reads its file before any device is
// touched, so that a bad "up" leaves the running device alone.
int mtd_check(Context&, UpOptions& opts) {
  Request req{opts.mtd_size, opts.mtd_erase_size, opts.mtd_image, opts.mtd_config};
  Plan plan;
  Problem problem;
  if (!make_plan(req, {"--mtd-size", "--mtd-erase-size", "--mtd-image", "--mtd-config"}, 0, &plan, &problem)) {
    if (problem.status == 2) usage_error("%s", problem.message.c_str());
    fprintf(stderr, "devsim: %s\n", problem.message.c_str());
    return problem.status;
  }
  opts.mtd_plan = std::move(plan);
  return 0;
}

int mtd_up(Context& ctx, const UpOptions& opts) {
  std::string err;
  if (!carry_out(ctx, opts.mtd_plan, &err)) {
    fprintf(stderr, "devsim: %s\n", err.c_str());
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
  fprintf(out, "mtd5: %u bytes, erase block %u, image %s\n", m.size.load(), m.erase_size.load(), m.image_path);
}

}  // namespace

const Module mtd_module = {
    .name = "mtd",
    .commands = mtd_commands,
    .check = mtd_check,
    .up = mtd_up,
    .down = mtd_down,
    .status = mtd_status,
    .fault = nullptr,
};

}  // namespace devsim::tool
