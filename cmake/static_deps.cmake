# Links the extension against static libraries, everything but glibc, for the Lambda layer.
#
# TW_STATIC_DEPS names a prefix holding libcurl.a and libnghttp2.a with curl's headers, as
# packaging/build_deps.sh builds them from Debian's sources. OpenSSL, RE2 and libdeflate
# come from Debian's own static archives (libssl-dev, libre2-dev, libdeflate-dev) of the
# target architecture. libstdc++ and libgcc are linked statically too, so the binary needs
# nothing from the system but glibc, whose symbol versions packaging/check_binary.sh keeps
# at or below what Lambda's runtimes have (2.34).
#
# The imported targets take the names the shared-library build gets from pkg-config, so
# every target links the same way in both builds.

set(TW_STATIC_PREFIX "${TW_STATIC_DEPS}")
foreach(lib curl nghttp2)
  if(NOT EXISTS "${TW_STATIC_PREFIX}/lib/lib${lib}.a")
    message(FATAL_ERROR "TW_STATIC_DEPS: ${TW_STATIC_PREFIX}/lib/lib${lib}.a is missing "
      "(packaging/build_deps.sh builds it)")
  endif()
endforeach()

function(tw_find_static var name)
  find_library(${var} NAMES lib${name}.a NO_CACHE)
  if(NOT ${var})
    message(FATAL_ERROR "TW_STATIC_DEPS: no static lib${name}.a for ${CMAKE_SYSTEM_PROCESSOR} "
      "(install the -dev package of that architecture)")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()
tw_find_static(TW_SSL_A ssl)
tw_find_static(TW_CRYPTO_A crypto)
tw_find_static(TW_RE2_A re2)
tw_find_static(TW_DEFLATE_A deflate)
# From the target's package, unpacked by packaging/build_deps.sh (it has no multiarch form).
set(TW_HTTP_PARSER_A ${TW_STATIC_PREFIX}/lib/libhttp_parser.a)
if(NOT EXISTS ${TW_HTTP_PARSER_A})
  message(FATAL_ERROR "TW_STATIC_DEPS: no ${TW_HTTP_PARSER_A} (packaging/build_deps.sh puts it there)")
endif()
message(STATUS "Static dependencies: ${TW_STATIC_PREFIX}/lib/libcurl.a ${TW_STATIC_PREFIX}/lib/libnghttp2.a "
  "${TW_SSL_A} ${TW_CRYPTO_A} ${TW_RE2_A} ${TW_DEFLATE_A} ${TW_HTTP_PARSER_A}")

add_library(PkgConfig::CURL INTERFACE IMPORTED)
set_target_properties(PkgConfig::CURL PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TW_STATIC_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "${TW_STATIC_PREFIX}/lib/libcurl.a;${TW_STATIC_PREFIX}/lib/libnghttp2.a;${TW_SSL_A};${TW_CRYPTO_A};Threads::Threads;${CMAKE_DL_LIBS}")

add_library(PkgConfig::OPENSSL INTERFACE IMPORTED)
set_target_properties(PkgConfig::OPENSSL PROPERTIES INTERFACE_LINK_LIBRARIES "${TW_SSL_A};${TW_CRYPTO_A}")

add_library(PkgConfig::RE2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${TW_RE2_A};Threads::Threads")

add_library(PkgConfig::DEFLATE INTERFACE IMPORTED)
set_target_properties(PkgConfig::DEFLATE PROPERTIES INTERFACE_LINK_LIBRARIES "${TW_DEFLATE_A}")

add_library(TwHttpParser INTERFACE IMPORTED)
set_target_properties(TwHttpParser PROPERTIES INTERFACE_LINK_LIBRARIES "${TW_HTTP_PARSER_A}")

# Drop unused code and data; resolve every symbol at start (few remain: glibc's only) and
# make the relocated data read-only afterwards. A fixed-address executable: as a PIE, the
# start-up had ~22,000 relative relocations to apply, which kept ~0.5 MiB more of the binary
# resident for the extension's whole life (bench/RESULTS.md).
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-no-pie -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,-O1
  -Wl,-z,relro,-z,now)

# The code a capture executes, side by side at the start of the text, and the table of its
# lines that platform/hot_code.cpp prefetches after an idle spell (packaging/hot_text.ld, a
# script the default one takes in; bench/hot_text.sh makes it from a profile and the link
# map below). The floors are laid out by the same list; only the extension prefetches.
set(TW_HOT_TEXT ${CMAKE_SOURCE_DIR}/packaging/hot_text.ld)
add_link_options(-Wl,-T,${TW_HOT_TEXT})
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL set_property TARGET TarnwickLogServer APPEND PROPERTY
  LINK_DEPENDS ${TW_HOT_TEXT})
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_link_options TarnwickLogServer PRIVATE
  -Wl,-Map=${CMAKE_BINARY_DIR}/TarnwickLogServer.map)

# libgcc's static unwinder asks glibc 2.35+ for _dl_find_object; our own definition keeps
# the binary within glibc 2.34 (packaging/glibc_compat/dl_find_object.cpp). Added to the
# extension once the top-level file has defined it; tw_static_runtime_test checks that
# exceptions still unwind with it.
set(TW_GLIBC_COMPAT_SOURCES ${CMAKE_SOURCE_DIR}/packaging/glibc_compat/dl_find_object.cpp)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL target_sources TarnwickLogServer PRIVATE ${TW_GLIBC_COMPAT_SOURCES})
add_executable(tw_static_runtime_test EXCLUDE_FROM_ALL
  ${CMAKE_SOURCE_DIR}/packaging/glibc_compat/unwind_test.cpp ${TW_GLIBC_COMPAT_SOURCES})
target_link_libraries(tw_static_runtime_test PRIVATE Threads::Threads)

# The floors (bench/floor) linked the way the extension is, so that bench/run_bench.sh
# compares like with like when it measures the layer's binary: the cold-start floor, and the
# per-capture floors invocation_cost_tool runs.
if(NOT TW_BUILD_BENCH)
  add_executable(floor_extension EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/floor/floor_extension.cpp)
  target_link_libraries(floor_extension PRIVATE PkgConfig::CURL)
  add_executable(floor_curl EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/floor/floor_curl.cpp)
  target_link_libraries(floor_curl PRIVATE PkgConfig::CURL PkgConfig::DEFLATE Threads::Threads)
  add_executable(floor_socket EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/floor/floor_socket.cpp)
  target_link_libraries(floor_socket PRIVATE PkgConfig::DEFLATE)
endif()
