/*
 * flashvars: the bootloader's configuration store.
 *
 * The RedBoot configuration image is 8192 bytes at the start of the flash
 * partition /dev/mtd5. config_init() loads it into one static in-memory
 * image; the config_ object calls read and edit that image only;
 * config_write() puts it back on flash with a fresh checksum. Load and write
 * failures and the dump are printed to standard output. Not thread-safe:
 * call from one thread at a time.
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
#ifndef FLASHVARS_H
#define FLASHVARS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The flash partition that holds the image. */
#define CONFIG_DEVICE "/dev/mtd5"
/* Bytes in the image. */
#define CONFIG_SIZE 8192
/* Offset of the first object record; the bootloader's two header words lie before it. */
#define CONFIG_OBJECTS_OFFSET 8
/* Offset of the bootloader's trailer word; every record ends at or before it. */
#define CONFIG_TRAILER_OFFSET 8184
/* Offset of the checksum word: cyg_crc32() of all bytes before it, most significant byte first. */
#define CONFIG_CRC_OFFSET 8188
/* Bytes erased from offset 0 before each write (one 128 KiB erase block). */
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

/* Loads the image from CONFIG_DEVICE in one read. Returns 0, or -1 after
 * printing "Open node [...] fail [errno] !" or "Read configuration fail
 * [errno], len=N" (on a short read the image holds what was read). */
int config_init(void);

/* Unlocks and erases the first CONFIG_ERASE_LENGTH bytes of CONFIG_DEVICE,
 * stores the checksum at CONFIG_CRC_OFFSET and writes the image in one write.
 * Returns 0, or -1 after printing what failed: "Open node ...", "Unlock block
 * fail !" (nothing erased, checksum word unchanged), "Erase block fail !", or
 * "Write configuration fail [errno] !" (also for a write that stores fewer
 * than CONFIG_SIZE bytes; errno then reads 0). After a failed write the flash
 * range is erased: the configuration is missing there until a write succeeds. */
int config_write(void);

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
 * last 2 bytes of a type-6 slot and the slot behind a string's NUL are left
 * alone. Returns 0, or -1 if name or value is null, no object has that name,
 * or a string does not fit its slot with its NUL (nothing is changed then). */
int config_set(const char *name, const void *value);

/* Appends an object of type 1 to 7 with enable sense 0 and no enable key.
 * Returns 0, or -1 (nothing changed) if name or value is null, the type is
 * not 1 to 7, an object of that name exists, the name is longer than
 * CONFIG_NAME_MAX, a string does not fit its slot, or the record would reach
 * past CONFIG_TRAILER_OFFSET. */
int config_add(const char *name, int type, const void *value);

/* Removes the object: later records move forward, the freed bytes at the end
 * of the object area become zero. Returns 0, or -1 if name is null or not found. */
int config_remove(const char *name);

/* Prints every object, its type, key length, enable sense, enable-key length,
 * key, the enable key's offset in the image and (types 1 to 7) its value. */
void config_dumpall(void);

#ifdef __cplusplus
}
#endif

#endif /* FLASHVARS_H */
