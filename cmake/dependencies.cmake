# Third-party libraries. The release binary links every one of them statically (Debian ships the
# archives), so the program runs on any Linux with a C library; only libc, libm and the loader stay shared.

find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)  # Asio and Beast are header-only

# Prefer lib<name>.a over the shared library of the same name.
function(qb_static_library target name header)
  find_library(${target}_LIBRARY NAMES lib${name}.a ${name} REQUIRED)
  find_path(${target}_INCLUDE ${header} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${${target}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${target}_INCLUDE}")
endfunction()

qb_static_library(qb::sqlite3 sqlite3 sqlite3.h)
set_property(TARGET qb::sqlite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads ${CMAKE_DL_LIBS} m)
qb_static_library(qb::zstd zstd zstd.h)
qb_static_library(qb::zlib z zlib.h)
qb_static_library(qb::pcre2 pcre2-8 pcre2.h)
set_property(TARGET qb::pcre2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS PCRE2_CODE_UNIT_WIDTH=8 PCRE2_STATIC)
qb_static_library(qb::utf8proc utf8proc utf8proc.h)
set_property(TARGET qb::utf8proc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
qb_static_library(qb::crypto crypto openssl/sha.h)
set_property(TARGET qb::crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads ${CMAKE_DL_LIBS})
qb_static_library(qb::ssl ssl openssl/ssl.h)
set_property(TARGET qb::ssl APPEND PROPERTY INTERFACE_LINK_LIBRARIES qb::crypto)

# Debian's libfmt is shared only: use it header-only.
find_package(fmt REQUIRED)
add_library(qb::fmt INTERFACE IMPORTED GLOBAL)
target_link_libraries(qb::fmt INTERFACE fmt::fmt-header-only)

add_library(qb::boost INTERFACE IMPORTED GLOBAL)
target_link_libraries(qb::boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(qb::boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

if(QB_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
