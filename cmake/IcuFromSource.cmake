# ICU's common library (`ICU::uc`) for the Windows cross build, from Debian's source tarball:
# Debian ships no mingw build of ICU. Character properties, case mappings and UTF-8 conversion
# are compiled into the common library, so it runs on the stub data library with no data file.
# Anything that needs ICU data (normalisation beyond NFC, break iteration, IDNA) fails at run time
# and stays out of the cross build.
set(BEXLOR_ICU_TARBALL "${CMAKE_BINARY_DIR}/downloads/icu_72.1.orig.tar.gz"
    CACHE FILEPATH "Where the ICU tarball is kept between runs (fetched through apt when missing)")
set(_icu_sha256 a2d2d38217092a7ed56635e34467f92f976b370e20182ad325edea6681a71d68)

# A kept tarball is checked as strictly as a fresh one; a bad one is fetched again.
if(EXISTS "${BEXLOR_ICU_TARBALL}")
  file(SHA256 "${BEXLOR_ICU_TARBALL}" _icu_kept_sha256)
  if(NOT _icu_kept_sha256 STREQUAL _icu_sha256)
    message(STATUS "ICU: ${BEXLOR_ICU_TARBALL} has the wrong SHA-256; fetching it again")
    file(REMOVE "${BEXLOR_ICU_TARBALL}")
  endif()
endif()
if(NOT EXISTS "${BEXLOR_ICU_TARBALL}")
  get_filename_component(_icu_dir "${BEXLOR_ICU_TARBALL}" DIRECTORY)
  get_filename_component(_icu_name "${BEXLOR_ICU_TARBALL}" NAME)
  execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-debian-source"
                          icu icu_72.1.orig.tar.gz "${_icu_dir}"
                  RESULT_VARIABLE _icu_code)
  if(NOT _icu_code EQUAL 0)
    message(FATAL_ERROR "ICU: apt could not fetch Debian's icu source package")
  endif()
  if(NOT _icu_name STREQUAL "icu_72.1.orig.tar.gz")
    file(RENAME "${_icu_dir}/icu_72.1.orig.tar.gz" "${BEXLOR_ICU_TARBALL}")
  endif()
  file(SHA256 "${BEXLOR_ICU_TARBALL}" _icu_new_sha256)
  if(NOT _icu_new_sha256 STREQUAL _icu_sha256)
    file(REMOVE "${BEXLOR_ICU_TARBALL}")
    message(FATAL_ERROR "ICU: the fetched tarball has the wrong SHA-256 ${_icu_new_sha256}")
  endif()
endif()

# Only the common and stub data sources are unpacked; the stamp names the tarball's hash, so a
# changed tarball unpacks anew.
set(_icu_root "${CMAKE_BINARY_DIR}/icu")
set(_icu_stamp "${_icu_root}/unpacked-${_icu_sha256}")
if(NOT EXISTS "${_icu_stamp}")
  file(REMOVE_RECURSE "${_icu_root}")
  file(ARCHIVE_EXTRACT INPUT "${BEXLOR_ICU_TARBALL}" DESTINATION "${_icu_root}"
       PATTERNS "icu/LICENSE" "icu/source/common/*" "icu/source/stubdata/*")
  file(TOUCH "${_icu_stamp}")
endif()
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
