// The typed objects inside the image: the walk over the record list and the
// config_ calls that find, read, change, add, remove and print objects.
#include <array>
#include <cstdio>
#include <cstring>

#include "image_internal.h"

namespace flashvars {
namespace {

constexpr std::array<size_t, 8> kSlotSize = {0, 4, 4, 128, 512, 4, 8, 128};

constexpr size_t slot_size(int type) {
  return type >= 1 && type <= 7 ? kSlotSize[static_cast<size_t>(type)] : 0;
}

constexpr bool is_string(int type) { return type == CONFIG_TEXT_3 || type == CONFIG_LONG_TEXT_4 || type == CONFIG_TEXT_7; }

// Bytes config_get/config_set/config_add move for a fixed-size type.
constexpr size_t raw_bytes(int type) {
  return type == CONFIG_SIX_BYTES_6 ? 6 : type == CONFIG_WORD_1 || type == CONFIG_WORD_2 || type == CONFIG_WORD_5 ? 4 : 0;
}

constexpr bool is_word(int type) { return type == CONFIG_WORD_1 || type == CONFIG_WORD_2 || type == CONFIG_WORD_5; }

// Copies a field's text (up to its NUL or the field's end) into out with a NUL.
int copy_text(const char* field, size_t field_len, char* out, size_t size) {
  const size_t n = strnlen(field, field_len);
  if (n >= size) return -1;
  memcpy(out, field, n);
  out[n] = '\0';
  return 0;
}

struct Record {
  size_t off;  // where the record starts in the image
  int type;
  size_t keylen;
  size_t enkeylen;

  size_t key() const { return off + 4; }
  size_t enable_key() const { return key() + keylen; }
  size_t value() const { return enable_key() + enkeylen; }
  size_t end() const { return value() + slot_size(type); }
  const char* key_text() const { return reinterpret_cast<const char*>(config + key()); }
  size_t key_chars() const { return strnlen(key_text(), keylen); }
};

// Where a walk stopped: at a type-0 byte or the end of the object area, or
// (damaged) at a record that reaches past the object area.
struct ListEnd {
  size_t off;
  bool damaged;
};

// Visits each record in list order until visit returns true. Only records
// that lie wholly inside the object area are visited.
template <class Visit>
ListEnd walk(Visit visit) {
  size_t off = kObjectsBegin;
  while (off < kObjectsEnd && config[off] != 0) {
    const Record r{off, config[off], config[off + 1], config[off + 3]};
    if (r.end() > kObjectsEnd) return {off, true};
    if (visit(r)) return {off, false};
    off = r.end();
  }
  return {off, false};
}

// The key field holds the name and its NUL; bounded by the field, so a key
// without a NUL matches nothing and a name never matches a longer key.
bool key_equals(const Record& r, const char* name, size_t name_len) {
  return name_len < r.keylen && memcmp(r.key_text(), name, name_len) == 0 && r.key_text()[name_len] == '\0';
}

// The first record whose key equals name, or null.
bool lookup(const char* name, Record* found) {
  const size_t n = strnlen(name, CONFIG_NAME_MAX + 1);
  bool hit = false;
  walk([&](const Record& r) {
    hit = key_equals(r, name, n);
    if (hit) *found = r;
    return hit;
  });
  return hit;
}

// Length of a string value, or slot size or more when it does not fit its slot.
size_t string_len(const void* value, size_t slot) { return strnlen(static_cast<const char*>(value), slot); }

// Moves a value from the caller into a slot by the type's copy rule.
// Returns false, moving nothing, for a string that does not fit.
bool store_value(size_t at, int type, const void* value) {
  if (is_string(type)) {
    size_t n = string_len(value, slot_size(type));
    if (n >= slot_size(type)) return false;
    // The rest of the slot too, so that no old value (a password) survives
    // behind the new one in a flash dump.
    memcpy(config + at, value, n);
    memset(config + at + n, 0, slot_size(type) - n);
  } else {
    memcpy(config + at, value, raw_bytes(type));
  }
  return true;
}

}  // namespace
}  // namespace flashvars

using namespace flashvars;

extern "C" int config_length(int type) { return static_cast<int>(slot_size(type)); }

extern "C" int config_type(const char* name) {
  Record r;
  if (!name || !lookup(name, &r)) return -1;
  return r.type;
}

extern "C" int config_get(const char* name, void* value) {
  Record r;
  if (!name || !value || !lookup(name, &r)) return -1;
  if (is_string(r.type)) {
    const size_t slot = slot_size(r.type);
    size_t n = strnlen(reinterpret_cast<const char*>(config + r.value()), slot);
    if (n == slot) n = slot - 1;  // damaged: no NUL in the slot
    memcpy(value, config + r.value(), n);
    static_cast<char*>(value)[n] = '\0';
  } else {
    memcpy(value, config + r.value(), raw_bytes(r.type));
  }
  return 0;
}

extern "C" int config_set(const char* name, const void* value) {
  Record r;
  if (!name || !value || !lookup(name, &r)) return -1;
  return store_value(r.value(), r.type, value) ? 0 : -1;
}

extern "C" int config_add_enabled(const char* name, int type, const void* value, const char* enable_key,
                                  int sense) {
  if (!name || !value) return -1;
  if (type < 1 || type > 7) return -1;
  const size_t n = strnlen(name, CONFIG_NAME_MAX + 1);
  bool exists = false;
  const ListEnd end = walk([&](const Record& r) { return exists = key_equals(r, name, n); });
  if (exists || end.damaged) return -1;
  if (n > CONFIG_NAME_MAX) return -1;
  const size_t en = enable_key ? strnlen(enable_key, CONFIG_NAME_MAX + 1) : 0;
  if (en > CONFIG_NAME_MAX) return -1;
  const size_t enkeylen = en ? en + 1 : 0;
  if (is_string(type) && string_len(value, slot_size(type)) >= slot_size(type)) return -1;
  const size_t keylen = n + 1;
  const size_t reclen = 4 + keylen + enkeylen + slot_size(type);
  if (reclen > kObjectsEnd - end.off) return -1;

  // On a well-formed image these bytes are zero already; on a damaged one
  // this keeps old bytes out of the new record and ends the list behind it.
  unsigned char* rec = config + end.off;
  memset(rec, 0, reclen);
  rec[0] = static_cast<unsigned char>(type);
  rec[1] = static_cast<unsigned char>(keylen);
  if (enkeylen) {
    rec[2] = static_cast<unsigned char>(sense);
    rec[3] = static_cast<unsigned char>(enkeylen);
    memcpy(rec + 4 + keylen, enable_key, enkeylen);
  }
  memcpy(rec + 4, name, keylen);
  store_value(end.off + 4 + keylen + enkeylen, type, value);
  if (end.off + reclen < kObjectsEnd) rec[reclen] = 0;
  return 0;
}

extern "C" int config_add(const char* name, int type, const void* value) {
  return config_add_enabled(name, type, value, nullptr, 0);
}

extern "C" int config_get_u32(const char* name, uint32_t* value) {
  Record r;
  if (!name || !value || !lookup(name, &r) || !is_word(r.type)) return -1;
  *value = get_word(r.value());
  return 0;
}

extern "C" int config_set_u32(const char* name, uint32_t value) {
  Record r;
  if (!name || !lookup(name, &r) || !is_word(r.type)) return -1;
  put_word(r.value(), value);
  return 0;
}

extern "C" int config_name(int index, char* name, size_t size) {
  if (!name || index < 0) return -1;
  int at = 0;
  Record found{};
  bool hit = false;
  walk([&](const Record& r) {
    hit = at++ == index;
    if (hit) found = r;
    return hit;
  });
  if (!hit) return -1;
  return copy_text(found.key_text(), found.keylen, name, size);
}

extern "C" int config_enable(const char* name, char* key, size_t size, int* sense) {
  Record r;
  if (!name || !key || !sense || !lookup(name, &r)) return -1;
  if (copy_text(reinterpret_cast<const char*>(config + r.enable_key()), r.enkeylen, key, size) != 0) return -1;
  *sense = config[r.off + 2];
  return 0;
}

extern "C" int config_remove(const char* name) {
  Record r;
  if (!name || !lookup(name, &r)) return -1;
  const ListEnd end = walk([](const Record&) { return false; });
  const size_t len = r.end() - r.off;
  // Later records move forward; the bytes freed at the end of the list
  // become zero. Bytes past the list's end (junk, a damaged record) stay.
  memmove(config + r.off, config + r.end(), end.off - r.end());
  memset(config + end.off - len, 0, len);
  return 0;
}

extern "C" void config_dumpall(void) {
  walk([](const Record& r) {
    printf("----CONFIG_OBJECT_TYPE(dp):%d\n", r.type);
    printf("CONFIG_OBJECT_KEYLEN(dp):%d\n", static_cast<int>(r.keylen));
    printf("CONFIG_OBJECT_ENABLE_SENSE(dp):%d\n", config[r.off + 2]);
    printf("CONFIG_OBJECT_ENABLE_KEYLEN(dp):%d\n", static_cast<int>(r.enkeylen));
    printf("CONFIG_OBJECT_KEY(dp):%.*s\n", static_cast<int>(r.key_chars()), r.key_text());
    printf("CONFIG_OBJECT_ENABLE_KEY(dp):%d\n", static_cast<int>(r.enable_key()));
    const unsigned char* v = config + r.value();
    if (is_string(r.type)) {
      const char* s = reinterpret_cast<const char*>(v);
      printf("CONFIG_OBJECT_VALUE(dp):%.*s\n", static_cast<int>(strnlen(s, slot_size(r.type))), s);
    } else if (r.type == CONFIG_SIX_BYTES_6) {
      printf("CONFIG_OBJECT_VALUE(dp):%02x:%02x:%02x:%02x:%02x:%02x\n", v[0], v[1], v[2], v[3], v[4], v[5]);
    } else if (raw_bytes(r.type) == 4) {
      printf("CONFIG_OBJECT_VALUE(dp):%x\n", static_cast<unsigned>(get_word(r.value())));
    }
    return false;
  });
}
