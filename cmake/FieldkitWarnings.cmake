# Warnings on everywhere; fatal with FIELDKIT_WERROR (presets and CI).
# Targets link fieldkit::warnings.
add_library(fieldkit_warnings INTERFACE)
add_library(fieldkit::warnings ALIAS fieldkit_warnings)
target_compile_options(fieldkit_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wformat=2 -Wundef
  $<$<BOOL:${FIELDKIT_WERROR}>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>)

# What the libraries and the preload may not pull in: they must link with
# the C compiler alone, without libstdc++.
add_library(fieldkit_freestanding_cxx INTERFACE)
target_compile_options(fieldkit_freestanding_cxx INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables>)
