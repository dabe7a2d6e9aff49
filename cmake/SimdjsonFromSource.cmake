# simdjson (`simdjson::simdjson`) for the Windows program, from Debian's source tarball: Debian
# ships no mingw build of it. Its single-file form is in the tarball.
set(_simdjson_version 3.0.1)
set(_simdjson_sha256 156b1bc5eb0561b2bd166b46d191fd3d95a3e709cc63761477d3b7aec2b6e9ed)
set(_simdjson_tarball "${CMAKE_BINARY_DIR}/downloads/simdjson_${_simdjson_version}.orig.tar.gz")
include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
bexlor_debian_source(simdjson simdjson_${_simdjson_version}.orig.tar.gz ${_simdjson_sha256} "${_simdjson_tarball}")

set(_simdjson_root "${CMAKE_BINARY_DIR}/simdjson")
bexlor_unpack_source("${_simdjson_tarball}" ${_simdjson_sha256} "${_simdjson_root}"
                     PATTERNS "simdjson-${_simdjson_version}/singleheader/simdjson.*"
                              "simdjson-${_simdjson_version}/LICENSE")
set(_simdjson_single "${_simdjson_root}/simdjson-${_simdjson_version}/singleheader")
add_library(bexlor_simdjson STATIC "${_simdjson_single}/simdjson.cpp")
target_include_directories(bexlor_simdjson SYSTEM PUBLIC "${_simdjson_single}")
target_compile_options(bexlor_simdjson PRIVATE -w -g0)
add_library(simdjson::simdjson ALIAS bexlor_simdjson)
