# libcurl (`CURL::libcurl`) for the Windows cross build, from Debian's source tarball: Debian
# ships no mingw build of it. HTTP(S) only, with the system's own TLS (Schannel) and certificate
# store, so no OpenSSL is needed; a CA file given to a request (tests) is honoured too.
set(_curl_sha256 cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7)
set(_curl_tarball "${CMAKE_BINARY_DIR}/downloads/curl_7.88.1.orig.tar.gz")
include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
bexlor_debian_source(curl curl_7.88.1.orig.tar.gz ${_curl_sha256} "${_curl_tarball}")

set(_curl_root "${CMAKE_BINARY_DIR}/curl")
bexlor_unpack_source("${_curl_tarball}" ${_curl_sha256} "${_curl_root}")

# Its options are cache entries of its own; these pin the small build we need.
foreach(_option BUILD_CURL_EXE BUILD_TESTING ENABLE_MANUAL CURL_USE_OPENSSL CURL_USE_LIBSSH2 CURL_ZLIB
                CURL_BROTLI CURL_ZSTD USE_NGHTTP2 USE_LIBIDN2 CURL_ENABLE_EXPORT_TARGET PICKY_COMPILER
                CURL_USE_LIBPSL)
  set(${_option} OFF CACHE BOOL "" FORCE)
endforeach()
foreach(_option HTTP_ONLY CURL_USE_SCHANNEL CURL_DISABLE_LDAP CURL_DISABLE_LDAPS ENABLE_UNICODE)
  set(${_option} ON CACHE BOOL "" FORCE)
endforeach()
set(CURL_STATICLIB ON CACHE BOOL "" FORCE)
set(_bexlor_shared_libs ${BUILD_SHARED_LIBS})
set(BUILD_SHARED_LIBS OFF)
add_subdirectory("${_curl_root}/curl-7.88.1" "${CMAKE_BINARY_DIR}/curl-build" EXCLUDE_FROM_ALL SYSTEM)
set(BUILD_SHARED_LIBS ${_bexlor_shared_libs})
# Its own code, not ours: no warnings to fix and no debug information to step through.
target_compile_options(libcurl PRIVATE -w -g0)
