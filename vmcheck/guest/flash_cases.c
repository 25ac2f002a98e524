/* flashvars against the kernel's mtdram driver as /dev/mtd5. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cases.h"
#include "flashvars.h"
#include "harness.h"

#define NODE "/dev/mtd5"
#define NODE_RW_ASIDE "/dev/mtd5.rw"
/* Length of both marks and of write_raw's buffer, so no call of write_raw may ask for more. */
#define MARK_LEN 512

static const unsigned char word_value[4] = {0x12, 0x34, 0x56, 0x78};
static const char text_value[] = "fieldkit on a real kernel";
static const unsigned char esa_value[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

static int mtd_info(struct mtd_info_user *info) {
  int fd = open(NODE, O_RDONLY);
  if (fd < 0) return -1;
  int r = ioctl(fd, MEMGETINFO, info);
  close(fd);
  return r;
}

/* Counts a short read as a failure, so the callers never compare bytes that were not filled in. */
static int read_raw(unsigned off, void *buf, unsigned len) {
  int fd = open(NODE, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = pread(fd, buf, len, off);
  close(fd);
  return n == (ssize_t)len ? 0 : -1;
}

static int write_raw(int fd, unsigned off, unsigned char fill, unsigned len) {
  unsigned char buf[MARK_LEN];
  memset(buf, fill, sizeof buf);
  return pwrite(fd, buf, len, off) == (ssize_t)len ? 0 : -1;
}

/* Erases the whole device, then puts 0x00 behind the image in block 0 and a
 * mark at the start of block 1, so that the reach of the next erase shows. */
static int prepare_flash(const char *name, unsigned erase_size) {
  struct mtd_info_user info;
  if (mtd_info(&info) != 0) {
    vc_fail(name, "MEMGETINFO on %s: %s", NODE, strerror(errno));
    return -1;
  }
  /* The erase comes first, so that what is not 0xff afterwards was put there by the two writes.
     With an erase size of 0x20000 the second mark covers 0x20000 to 0x201ff, the first bytes an
     erase of block 0 alone must leave as they are. The chain stops at the first step that fails. */
  int fd = open(NODE, O_RDWR);
  struct erase_info_user all = {0, info.size};
  if (fd < 0 || ioctl(fd, MEMERASE, &all) != 0 || write_raw(fd, CONFIG_SIZE, 0x00, MARK_LEN) != 0 ||
      write_raw(fd, erase_size, 0x5a, MARK_LEN) != 0) {
    vc_fail(name, "could not prepare the flash: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  return 0;
}

/* Makes an image with three objects and writes it. Returns config_write's
 * result, or -2 when the image could not be made. */
static int write_image(char *detail, size_t size) {
  int made = config_format(1);
  int a1 = config_add("vm_word", CONFIG_WORD_1, word_value);
  int a2 = config_add("vm_text", CONFIG_TEXT_3, text_value);
  int a3 = config_add("vm_esa", CONFIG_SIX_BYTES_6, esa_value);
  fflush(stdout);
  /* Runs even when a step before it failed. The result then gives way to -2, while detail still
     shows all five numbers for the verdict. */
  int w = config_write();
  fflush(stdout);
  snprintf(detail, size, "config_format(1) %d, config_add %d %d %d, config_write %d", made, a1, a2, a3, w);
  return made == 0 && a1 == 0 && a2 == 0 && a3 == 0 ? w : -2;
}

/* What the erase reached: block 0 behind the image erased, block 1 kept. */
static void check_erase_reach(const char *name, unsigned erase_size) {
  /* Holds one erase block of up to 256 KiB, the largest size these cases load. A larger erase size
     needs a larger array, since read_raw is given erase_size as the length. Static, because it is
     too big to put on the stack lightly. */
  static unsigned char block0[0x40000];
  unsigned char mark[MARK_LEN], want[MARK_LEN];
  memset(want, 0x5a, sizeof want);
  if (read_raw(0, block0, erase_size) != 0 || read_raw(erase_size, mark, MARK_LEN) != 0) {
    vc_fail(name, "could not read the flash back: %s", strerror(errno));
    return;
  }
  /* Starts right behind the image, where prepare_flash wrote 0x00. Had the erase covered only part
     of the block, those bytes would still be 0x00 and the first of them would be reported; -1
     means that none was found. */
  int first_unerased = -1;
  for (unsigned i = CONFIG_SIZE; i < erase_size; ++i)
    if (block0[i] != 0xff) {
      first_unerased = (int)i;
      break;
    }
  /* An erase that ran on into block 1 would have turned the 0x5a bytes into 0xff. */
  int kept = first_difference(mark, want, MARK_LEN) == -1;
  vc_check(first_unerased < 0 && kept, name,
           "erase block 0x%x: block 0 behind the image %s (first unerased byte %d), "
           "block 1 %s",
           erase_size, first_unerased < 0 ? "erased" : "not erased", first_unerased,
           kept ? "untouched" : "erased too");
}

static uint32_t be32(const unsigned char *p) {
  /* The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
     overflow when shifted by 24. Bytes 0b ad fa ce give 0x0badface. */
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The flash holds the image in memory byte for byte, big-endian. */
static void check_image_on_flash(const char *name) {
  unsigned char raw[CONFIG_SIZE], mem[CONFIG_SIZE];
  /* Compares with the image this process holds in memory, so it has to run in the process that
     called write_image. */
  if (read_raw(0, raw, sizeof raw) != 0 || config_save_image(mem, sizeof mem) != 0) {
    vc_fail(name, "could not read the image back: %s", strerror(errno));
    return;
  }
  uint32_t magic = be32(raw + 4), stored = be32(raw + CONFIG_CRC_OFFSET);
  /* The checksum covers only the bytes before its own field. */
  uint32_t crc = cyg_crc32(raw, CONFIG_CRC_OFFSET);
  int d = first_difference(raw, mem, CONFIG_SIZE);
  vc_check(magic == 0x0BADFACE && stored == crc && d == -1, name,
           "read back through the driver: magic 0x%08x at offset 4 (big-endian 0x0badface), "
           "checksum 0x%08x stored, 0x%08x computed; first difference from the image in memory at %d",
           (unsigned)magic, (unsigned)stored, (unsigned)crc, d);
}

static void driver_facts(const char *name) {
  struct mtd_info_user info;
  if (mtd_info(&info) != 0) {
    vc_fail(name, "MEMGETINFO on %s: %s", NODE, strerror(errno));
    return;
  }
  /* 0x100000 is 1024 KiB and 0x20000 is 128 KiB. The cases that pass 0x20000 to prepare_flash rely
     on this erase size, so they need the module as it was first loaded. */
  vc_check(info.type == MTD_RAM && info.size == 0x100000 && info.erasesize == 0x20000 && info.writesize == 1,
           name, "type %u, size 0x%x, erasesize 0x%x, writesize %u", info.type, info.size, info.erasesize,
           info.writesize);
  int fd = open(NODE, O_RDWR);
  struct erase_info_user range = {0, info.erasesize};
  errno = 0;
  int r = fd >= 0 ? ioctl(fd, MEMUNLOCK, &range) : -1;
  /* Saved before close, which may change errno. A failed open also leaves r at -1, but passes only
     if errno is EOPNOTSUPP too. */
  int e = errno;
  if (fd >= 0) close(fd);
  vc_check(r == -1 && e == EOPNOTSUPP, "mtd_memunlock_unsupported", "MEMUNLOCK gives %d (%s)", r, strerror(e));
}

/* Leaves its image on the flash for the two cases after it in the table, which load it in
   processes of their own. */
static void write_on_mtdram(const char *name) {
  if (prepare_flash(name, 0x20000) != 0) return;
  fflush(stdout);
  /* Has to come before write_image: the erased state can be seen only while no image is there. */
  int r = config_init();
  int c = config_check();
  vc_check(r == 0 && c == CONFIG_CHECK_ERASED, "config_check_erased_mtdram",
           "config_init on erased mtdram %d, config_check %d (erased is %d)", r, c, CONFIG_CHECK_ERASED);
  char detail[200];
  int w = write_image(detail, sizeof detail);
  vc_check(w == 0, name, "MEMUNLOCK refused with EOPNOTSUPP: %s", detail);
  /* Without a written image the two checks below would judge only what prepare_flash left. */
  if (w != 0) return;
  check_erase_reach("config_erase_size_from_memgetinfo", 0x20000);
  check_image_on_flash("config_read_back_on_mtdram");
}

static uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

/* A little-endian image: magic and checksum least significant byte first. */
static void little_endian(const char *name) {
  /* Erases the big-endian image of the earlier cases, so the cases that load that image must have
     run by now. */
  if (prepare_flash(name, 0x20000) != 0) return;
  fflush(stdout);
  int f = config_format(0);
  int a = config_add("vm_word", CONFIG_WORD_1, word_value);
  int w = config_write();
  fflush(stdout);
  unsigned char raw[CONFIG_SIZE];
  if (f != 0 || a != 0 || w != 0 || read_raw(0, raw, sizeof raw) != 0) {
    vc_fail(name, "config_format(0) %d, config_add %d, config_write %d", f, a, w);
    return;
  }
  /* The byte order is really tested here: an image written most significant byte first would read
     as 0xcefaad0b through le32 and fail the comparison. */
  uint32_t magic = le32(raw + 4), stored = le32(raw + CONFIG_CRC_OFFSET), crc = cyg_crc32(raw, CONFIG_CRC_OFFSET);
  int r = config_init();
  int c = config_check();
  vc_check(magic == 0x0BADFACE && stored == crc && r == 0 && c == 0, name,
           "read back: magic 0x%08x least significant byte first, checksum 0x%08x stored, 0x%08x computed; "
           "config_init %d, config_check %d",
           (unsigned)magic, (unsigned)stored, (unsigned)crc, r, c);
}

/* The other halves of the writing cases, in a process of their own. */
static void check_loaded(const char *name) {
  /* The zeroed buffers differ from the expected values, so a config_get that returned 0 without
     storing anything would still fail the check. */
  unsigned char word[4] = {0}, esa[6] = {0};
  char text[128] = "";
  int g1 = config_get("vm_word", word), g2 = config_get("vm_text", text), g3 = config_get("vm_esa", esa);
  vc_check(g1 == 0 && g2 == 0 && g3 == 0 && !memcmp(word, word_value, 4) && !strcmp(text, text_value) &&
               !memcmp(esa, esa_value, 6),
           name, "config_get %d %d %d: vm_word %02x%02x%02x%02x, vm_text \"%s\"", g1, g2, g3, word[0], word[1],
           word[2], word[3], text);
}

/* Runs after an exec, so no variable of the writing process is left and the values have to come
   from the device. When config_init fails, only the first of the two verdicts is given. */
void flash_load_fresh(void) {
  fflush(stdout);
  int r = config_init();
  fflush(stdout);
  if (r != 0) {
    vc_fail("config_init_fresh_process", "config_init returned %d", r);
    return;
  }
  check_loaded("config_init_fresh_process");
  int c = config_check();
  vc_check(c == 0, "config_check_valid", "config_check returned %d", c);
}

void flash_load_read_only(void) {
  fflush(stdout);
  int r = config_init();
  fflush(stdout);
  if (r != 0) {
    vc_fail("config_init_read_only_node", "config_init on the read-only node returned %d", r);
    return;
  }
  check_loaded("config_init_read_only_node");
  /* Here a result of -1 is the pass: reading through this node must work and writing must not. */
  int w = config_write();
  fflush(stdout);
  vc_check(w == -1, "config_write_read_only_node", "config_write on the read-only node returned %d", w);
}

static void fresh_process(const char *name) {
  /* The limit of 20 s is below the 25 s of the case itself, so the inner wait runs out first and
     stops the new process. If the outer limit struck first, it would kill only the waiting parent. */
  run_fresh(name, "flash-load", 20);
}

static void read_only_node(const char *name) {
  /* Linux gives MTD character devices major 90, and the odd minors are the read-only ones. The
     writable node is moved aside because the library is to find the other one under the same path. */
  if (rename(NODE, NODE_RW_ASIDE) != 0 || mknod(NODE, S_IFCHR | 0600, makedev(90, 1)) != 0) {
    vc_fail(name, "could not make the read-only node: %s", strerror(errno));
    /* Puts the name back if only mknod failed; if the first rename failed there is nothing to
       move. */
    rename(NODE_RW_ASIDE, NODE);
    return;
  }
  run_fresh(name, "flash-load-ro", 20);
  unlink(NODE);
  /* Later cases open this path for writing, so the writable node has to be back before they start. */
  rename(NODE_RW_ASIDE, NODE);
}

/* mtdram again with another erase block size. */
static int reload_mtdram(const char *name, int erase_kib) {
  char cmd[160];
  snprintf(cmd, sizeof cmd, "rmmod mtdram && insmod /lib/modules/mtdram.ko total_size=1024 erase_size=%d",
           erase_kib);
  struct mtd_info_user info;
  /* The erase size is asked of the driver again, which shows that the new setting took effect: 64
     KiB must come back as 65536. The module stays loaded this way for whatever runs next. */
  if (system(cmd) != 0 || mtd_info(&info) != 0 || info.erasesize != (unsigned)erase_kib * 1024) {
    vc_fail(name, "could not load mtdram with erase_size=%d", erase_kib);
    return -1;
  }
  return 0;
}

static void other_erase_size(const char *name, int erase_kib) {
  if (reload_mtdram(name, erase_kib) != 0) return;
  unsigned esize = (unsigned)erase_kib * 1024;
  /* Uses the new size, so the mark lands at the start of the new block 1: 0x10000 for 64 KiB,
     0x40000 for 256 KiB. */
  if (prepare_flash(name, esize) != 0) return;
  char detail[200];
  int w = write_image(detail, sizeof detail);
  if (w != 0) {
    vc_fail(name, "erase block 0x%x: %s", esize, detail);
    return;
  }
  check_erase_reach(name, esize);
}

static void erase_64k(const char *name) { other_erase_size(name, 64); }
static void erase_256k(const char *name) { other_erase_size(name, 256); }

/* The order matters. The fresh-process and read-only cases load the image that
   config_write_on_mtdram leaves, the little-endian case then erases it, and the last two reload
   the driver with erase sizes the earlier cases do not expect. */
const struct vm_case flash_cases[] = {
    {"mtd_memgetinfo", driver_facts, 10},
    {"config_write_on_mtdram", write_on_mtdram, 20},
    {"config_init_fresh_process", fresh_process, 25},
    {"config_init_read_only_node", read_only_node, 25},
    {"config_image_little_endian_on_flash", little_endian, 20},
    {"config_write_erase_block_64k", erase_64k, 20},
    {"config_write_erase_block_256k", erase_256k, 20},
    {NULL, NULL, 0},
};
