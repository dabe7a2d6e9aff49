# ICU's common library (`ICU::uc`) for the Windows cross build, from Debian's source tarball:
# Debian ships no mingw build of ICU. Character properties, case mappings and UTF-8 conversion
# are compiled into the common library, so it runs on the stub data library with no data file.
# Anything that needs ICU data (normalisation beyond NFC, break iteration, IDNA) fails at run time
# and stays out of the cross build.
set(BEXLOR_ICU_TARBALL "${CMAKE_BINARY_DIR}/downloads/icu_72.1.orig.tar.gz"
    CACHE FILEPATH "Where the ICU tarball is kept between runs (fetched through apt when missing)")
set(_icu_sha256 a2d2d38217092a7ed56635e34467f92f976b370e20182ad325edea6681a71d68)

include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
bexlor_debian_source(icu icu_72.1.orig.tar.gz ${_icu_sha256} "${BEXLOR_ICU_TARBALL}")

# Only the common and stub data sources are unpacked.
set(_icu_root "${CMAKE_BINARY_DIR}/icu")
bexlor_unpack_source("${BEXLOR_ICU_TARBALL}" ${_icu_sha256} "${_icu_root}"
                     PATTERNS "icu/LICENSE" "icu/source/common/*" "icu/source/stubdata/*")
set(_icu_common "${_icu_root}/icu/source/common")
set(BEXLOR_ICU_HEADERS "${_icu_common}")

# Consumers see the public headers only: the common folder also holds internal headers with
# names like "mutex.h" and "util.h".
set(_icu_include "${_icu_root}/include")
if(NOT EXISTS "${_icu_include}/unicode")
  file(MAKE_DIRECTORY "${_icu_include}")
  file(CREATE_LINK "${_icu_common}/unicode" "${_icu_include}/unicode" SYMBOLIC)
endif()

file(STRINGS "${_icu_common}/sources.txt" _icu_sources REGEX "\\.cpp$")
list(TRANSFORM _icu_sources PREPEND "${_icu_common}/")
add_library(bexlor_icu_uc STATIC ${_icu_sources} "${_icu_root}/icu/source/stubdata/stubdata.cpp")
target_include_directories(bexlor_icu_uc PRIVATE "${_icu_common}")
target_include_directories(bexlor_icu_uc SYSTEM PUBLIC "${_icu_include}")
target_compile_definitions(bexlor_icu_uc PUBLIC U_STATIC_IMPLEMENTATION PRIVATE U_COMMON_IMPLEMENTATION)
# Its own code, not ours: no warnings to fix and no debug information to step through.
target_compile_options(bexlor_icu_uc PRIVATE -w -g0)
# putil.cpp lifts strict ANSI mode on mingw for tzset, which breaks libstdc++'s C++20 headers;
# in GNU mode there is nothing to lift.
set_target_properties(bexlor_icu_uc PROPERTIES CXX_EXTENSIONS ON)
add_library(ICU::uc ALIAS bexlor_icu_uc)
