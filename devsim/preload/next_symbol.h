// The next definition of a wrapped function (libc's, or a sanitizer's),
// looked up once per caller.
#pragma once

#include <dlfcn.h>

#include <atomic>

namespace devsim::real {

template <class Fn>
Fn next_symbol(std::atomic<Fn>& cache, const char* name) {
  Fn fn = cache.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    cache.store(fn, std::memory_order_release);
  }
  return fn;
}

#define DEVSIM_NEXT(name, type)                \
  static std::atomic<type> cache{nullptr}; \
  type fn = ::devsim::real::next_symbol(cache, name)

}  // namespace devsim::real
