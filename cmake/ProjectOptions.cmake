# Flags shared by every target of the simulation build.
#
# WCHAR is 16 bits on Windows; product code spells wide strings as L"...", so
# the whole simulation build uses a 16-bit wchar_t. Nothing here may call the
# C library's wide-character routines or use std::wstring (both assume 32 bits);
# the platform keeps wide text as std::u16string.
add_compile_options(-fshort-wchar)

set(TQ58_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(TQ58_WERROR)
  list(APPEND TQ58_WARNINGS -Werror)
endif()
add_compile_options(${TQ58_WARNINGS})

if(TQ58_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TQ58_FUZZ needs clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14")
  endif()
  # Coverage for libFuzzer in every object; the fuzz targets link the
  # fuzzer's main themselves.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TQ58_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Product code (framework/, serial/, bus/, uninstall/) is C-style C++: no
# exceptions, no RTTI, nothing from the C++ library. This function applies
# those rules to a target so the simulation build enforces what the Windows
# build needs anyway. The Windows build compiles product code as C++17, so
# the simulation build does too (the tests and the platform stay on C++20):
# what the Windows build would refuse fails here first.
function(tq58_product_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
endfunction()

# A driver image: a shared object that the simulated PnP manager loads from
# the service's ImagePath, as Windows loads a .sys. Each image keeps its own
# copy of the framework, so its references to framework routines must bind
# inside the image (-Bsymbolic) and only DriverEntry is exported.
function(tq58_driver_image target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/drivers)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/driver_image_exports.map)
  # Clang links the sanitizer runtime into the executable only, so a
  # sanitized image leaves its calls into that runtime for the loader.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (TQ58_SANITIZE OR TQ58_FUZZ)))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${target} PRIVATE tq58_platform)
  tq58_product_code(${target})
endfunction()
