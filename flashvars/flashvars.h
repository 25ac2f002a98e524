/*
 * flashvars: the bootloader's configuration store.
 *
 * The RedBoot configuration image is 8192 bytes at the start of the flash
 * partition /dev/mtd5. config_init() loads it into one static in-memory
 * image (config_load_image() takes it from a buffer instead, for an image
 * file); the config_ object calls read and edit that image only;
 * config_write() puts it back on flash with a fresh checksum and reads it
 * back to make sure (config_save_image() hands it back in a buffer). Load
 * and write failures are printed to standard output, or handed to the
 * program's handler (config_set_message_handler()); the dump is printed to
 * standard output. Not
 * thread-safe: call from one thread at a time.
 *
 * Image layout (words in the image's byte order, below):
 *   0     length (CONFIG_SIZE)          4     CONFIG_MAGIC
 *   8     object records, up to 8184    8184  CONFIG_TRAILER_MAGIC
 *   8188  checksum: cyg_crc32() of the 8188 bytes before it
 *
 * Byte order: the image's order is the one in which the word at offset 4
 * reads CONFIG_MAGIC, most significant byte first on the device. The
 * checksum and the values of types 1, 2 and 5 read through
 * config_get_u32()/config_set_u32() and printed by config_dumpall() follow
 * it; an image whose magic reads in neither order is taken as most
 * significant byte first. config_get()/config_set() move raw bytes.
 *
 * Object record, back to back from CONFIG_OBJECTS_OFFSET:
 *   type (1 byte), key length incl. NUL (1), enable sense (1),
 *   enable-key length (1), key, enable key, value slot (config_length(type)).
 *
 * A damaged image (a record reaching past CONFIG_TRAILER_OFFSET, a key or
 * string without its NUL, a key length of 0, a free part that is not zero)
 * never makes a call read or write outside the image:
 *   - the list ends before the first record that does not fit the object
 *     area; that record is not visited, found, printed or moved, and
 *     config_add() finds no room behind it;
 *   - a key matches a name only when its field holds the name and a NUL;
 *     a key without a NUL in its field matches nothing;
 *   - keys and string values are printed only up to the end of their field;
 *   - config_get() of a string without a NUL in its slot returns the first
 *     slot size - 1 bytes and a NUL;
 *   - config_add() zeroes the new record before filling it and writes an end
 *     marker behind it, so junk in the free part never joins the list.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The flash partition that holds the image. */
#define CONFIG_DEVICE "/dev/mtd5"
/* Bytes in the image. */
#define CONFIG_SIZE 8192
/* Offset of the length word, which holds CONFIG_SIZE. */
#define CONFIG_LENGTH_OFFSET 0
/* Offset of the magic word, which tells the image's byte order. */
#define CONFIG_MAGIC_OFFSET 4
#define CONFIG_MAGIC 0x0BADFACEu
/* Offset of the first object record; the bootloader's two header words lie before it. */
#define CONFIG_OBJECTS_OFFSET 8
/* Offset of the bootloader's trailer word; every record ends at or before it. */
#define CONFIG_TRAILER_OFFSET 8184
#define CONFIG_TRAILER_MAGIC 0xDEADDEADu
/* Offset of the checksum word: cyg_crc32() of all bytes before it, in the image's byte order. */
#define CONFIG_CRC_OFFSET 8188
/* Erase block size taken when the driver does not report one (MEMGETINFO refused). */
#define CONFIG_ERASE_LENGTH 0x20000
/* Longest name an object can have (its key length byte holds the name + NUL). */
#define CONFIG_NAME_MAX 254

/* Object types, with the bytes their value slot holds. */
#define CONFIG_WORD_1 1      /* 4 raw bytes */
#define CONFIG_WORD_2 2      /* 4 raw bytes */
#define CONFIG_TEXT_3 3      /* string of up to 127 characters in a 128-byte slot */
#define CONFIG_LONG_TEXT_4 4 /* string of up to 511 characters in a 512-byte slot */
#define CONFIG_WORD_5 5      /* 4 raw bytes */
#define CONFIG_SIX_BYTES_6 6 /* 6 raw bytes (an Ethernet address) in an 8-byte slot */
#define CONFIG_TEXT_7 7      /* string of up to 127 characters in a 128-byte slot */

/* Loads the image from CONFIG_DEVICE, opened read-only, reading on after
 * short reads and EINTR until it has CONFIG_SIZE bytes or the driver reports
 * the end or an error. Returns 0, or -1 after printing "Open node [...] fail [errno] !" or "Read
 * configuration fail [errno], len=N" (on a short read the image holds what
 * was read, and config_write() refuses it). Loading checks nothing: a
 * program that cares calls config_check(). */
int config_init(void);

/* Writes the image to CONFIG_DEVICE: unlocks and erases the smallest whole
 * number of erase blocks (size from MEMGETINFO, CONFIG_ERASE_LENGTH when that
 * is refused) that holds CONFIG_SIZE bytes from offset 0, stores the checksum
 * at CONFIG_CRC_OFFSET, writes the image (writing on after short writes and
 * EINTR) and reads it back. A
 * read-back that differs (a short or damaged write) is erased and written
 * once more. Returns 0, or -1 after printing what failed:
 *   "No configuration loaded !"  nothing was loaded or made: the last
 *       config_init() failed or none ran, and neither config_format() nor
 *       config_load_image() has made an image since; flash untouched;
 *   "Open node [...] fail [errno] !";
 *   "Unlock block fail !"  nothing erased, checksum word unchanged (a driver
 *       without lock support, answering EOPNOTSUPP, is no failure);
 *   "Erase block fail !";
 *   "Write configuration fail [errno] !"  the write returned an error;
 *   "Verify configuration fail !"  the second read-back still differed.
 * After the erase the configuration may be missing from flash until a write
 * succeeds; the image in memory stays whole, so config_write() can try again. */
int config_write(void);

/* Sends the store's messages (the failures of config_init(), config_write()
 * and config_save_image() above, without their line feed) to handler
 * instead of standard output; errno is then as the failed call left it.
 * NULL restores printing to standard output. config_dumpall() prints to
 * standard output either way. */
void config_set_message_handler(void (*handler)(const char *message));

/* Verdicts of config_check(). */
#define CONFIG_CHECK_OK 0
#define CONFIG_CHECK_ERASED (-1)      /* all 0xFF: flash erased, never written */
#define CONFIG_CHECK_NO_MAGIC (-2)    /* the word at 4 is CONFIG_MAGIC in neither byte order */
#define CONFIG_CHECK_BAD_LENGTH (-3)  /* the word at 0 is not CONFIG_SIZE */
#define CONFIG_CHECK_BAD_TRAILER (-4) /* the word at 8184 is not CONFIG_TRAILER_MAGIC */
#define CONFIG_CHECK_BAD_CHECKSUM (-5) /* the word at 8188 is not the checksum */

/* Says whether the image in memory is a valid configuration: CONFIG_CHECK_OK,
 * or the first of the verdicts above that applies, in that order. */
int config_check(void);

/* Makes an empty, valid image in memory: length, magic, an empty object
 * list, trailer and checksum, most significant byte first when big_endian is
 * non-zero, least significant first otherwise. Nothing goes to flash until
 * config_write(). Returns 0. */
int config_format(int big_endian);

/* 1 when the image in memory is most significant byte first (its magic reads
 * so, or reads in neither order), 0 when it is least significant first. */
int config_big_endian(void);

/* Loads the image from the first CONFIG_SIZE bytes of image (an image file
 * or a whole partition dump of len bytes), as config_init() loads it from
 * flash. Returns 0, or -1 (nothing changed) if image is null or len is less
 * than CONFIG_SIZE. Prints nothing. */
int config_load_image(const void *image, size_t len);

/* Stores the checksum in the image in memory, as config_write() does, and
 * copies the CONFIG_SIZE bytes into image. Returns 0, or -1 if image is null
 * or len is less than CONFIG_SIZE, or after printing "No configuration
 * loaded !" when config_write() would refuse. */
int config_save_image(void *image, size_t len);

/* CRC-32 (reflected polynomial 0xEDB88320) of len bytes, started from 0 with
 * no final inversion: "123456789" gives 0x2DFD2D88. len <= 0 gives 0. */
uint32_t cyg_crc32(const void *s, int len);

/* Carries the CRC crc on over len bytes; len <= 0 returns crc unchanged. */
uint32_t cyg_crc32_accumulate(uint32_t crc, const void *s, int len);

/* The value with its two bytes exchanged. */
uint16_t swab16(uint16_t x);

/* The value with its four bytes in reverse order. */
uint32_t swab32(uint32_t x);

/* Slot size of an object type: 4, 4, 128, 512, 4, 8, 128 for types 1 to 7; 0 for any other. */
int config_length(int type);

/* Type (1 to 255) of the object named name; -1 if name is null or not found. */
int config_type(const char *name);

/* Copies the object's value into value: 4 bytes (types 1, 2, 5), 6 bytes
 * (type 6) or the NUL-terminated string (types 3, 4, 7: give a buffer of the
 * slot size). Other types copy nothing. Returns 0, or -1 if name or value is
 * null or no object has that name. */
int config_get(const char *name, void *value);

/* Sets the object's value from value, by the same rule as config_get(); the
 * last 2 bytes of a type-6 slot are left alone, and the slot behind a
 * string's NUL is filled with zeros, so no old value survives there. Returns 0, or -1 if name or value is null, no object has that name,
 * or a string does not fit its slot with its NUL (nothing is changed then). */
int config_set(const char *name, const void *value);

/* Appends an object of type 1 to 7 with enable sense 0 and no enable key.
 * Returns 0, or -1 (nothing changed) if name or value is null, the type is
 * not 1 to 7, an object of that name exists, the name is longer than
 * CONFIG_NAME_MAX, a string does not fit its slot, or the record would reach
 * past CONFIG_TRAILER_OFFSET. */
int config_add(const char *name, int type, const void *value);

/* As config_add(), with an enable key: the object applies when the type-1
 * object named enable_key is true (sense 1) or false (sense 0). A null or
 * empty enable_key adds without one. Also -1 if the enable key is longer than
 * CONFIG_NAME_MAX. */
int config_add_enabled(const char *name, int type, const void *value, const char *enable_key, int sense);

/* Reads the value of a type 1, 2 or 5 object as a number, converted from
 * the image's byte order. Returns 0, or -1 if name or value is null, no
 * object has that name, or it has another type. */
int config_get_u32(const char *name, uint32_t *value);

/* Sets the value of a type 1, 2 or 5 object from a number, in the image's
 * byte order. Returns 0, or -1 as config_get_u32(). */
int config_set_u32(const char *name, uint32_t value);

/* Copies the key of the object at position index (0 first, in list order)
 * into name, NUL-terminated. Returns 0, or -1 if name is null, there is no
 * object at index, or the key and its NUL do not fit size bytes
 * (CONFIG_NAME_MAX + 2 always fits). */
int config_name(int index, char *name, size_t size);

/* Copies the object's enable key into key, NUL-terminated (empty when it has
 * none), and its enable sense into *sense. Returns 0, or -1 if an argument
 * is null, no object has that name, or the key does not fit size bytes
 * (CONFIG_NAME_MAX + 2 always fits). */
int config_enable(const char *name, char *key, size_t size, int *sense);

/* Removes the object: later records move forward, the freed bytes at the end
 * of the object area become zero. Returns 0, or -1 if name is null or not found. */
int config_remove(const char *name);

/* Prints every object, its type, key length, enable sense, enable-key length,
 * key, the enable key's offset in the image and (types 1 to 7) its value:
 * types 1, 2, 5 in hex in the image's byte order, type 6 as aa:bb:cc:dd:ee:ff. */
void config_dumpall(void);

#ifdef __cplusplus
}
#endif
