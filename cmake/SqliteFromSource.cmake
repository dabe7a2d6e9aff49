# SQLite (`SQLite::SQLite3`) for the Windows program, from Debian's source tarball: Debian ships no
# mingw build of it. The tarball is SQLite's full source tree; its one-file form (sqlite3.c) is
# generated once with the host's compiler and tclsh, then compiled for the target.
set(_sqlite_version 3.40.1)
set(_sqlite_sha256 aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655)
set(_sqlite_tarball "${CMAKE_BINARY_DIR}/downloads/sqlite3_${_sqlite_version}.orig.tar.xz")
include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
bexlor_debian_source(sqlite3 sqlite3_${_sqlite_version}.orig.tar.xz ${_sqlite_sha256} "${_sqlite_tarball}")

set(_sqlite_root "${CMAKE_BINARY_DIR}/sqlite")
bexlor_unpack_source("${_sqlite_tarball}" ${_sqlite_sha256} "${_sqlite_root}")
set(_sqlite_amalgamation "${_sqlite_root}/generated")
if(NOT EXISTS "${_sqlite_amalgamation}/sqlite3.c" OR NOT EXISTS "${_sqlite_amalgamation}/sqlite3.h")
  find_program(BEXLOR_TCLSH tclsh REQUIRED)
  message(STATUS "Generating sqlite3.c from Debian's SQLite source")
  file(REMOVE_RECURSE "${_sqlite_root}/host-build")
  file(MAKE_DIRECTORY "${_sqlite_root}/host-build")
  # The host's compiler, not the cross compiler of this build.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env CC=cc CFLAGS=-O0
            "${_sqlite_root}/sqlite3-${_sqlite_version}/configure" --disable-tcl --disable-readline
    WORKING_DIRECTORY "${_sqlite_root}/host-build" OUTPUT_QUIET ERROR_VARIABLE _sqlite_error
    RESULT_VARIABLE _sqlite_code)
  if(_sqlite_code EQUAL 0)
    execute_process(COMMAND make sqlite3.c WORKING_DIRECTORY "${_sqlite_root}/host-build"
                    OUTPUT_QUIET ERROR_VARIABLE _sqlite_error RESULT_VARIABLE _sqlite_code)
  endif()
  if(NOT _sqlite_code EQUAL 0)
    message(FATAL_ERROR "Generating sqlite3.c failed: ${_sqlite_error}")
  endif()
  file(MAKE_DIRECTORY "${_sqlite_amalgamation}")
  file(COPY "${_sqlite_root}/host-build/sqlite3.c" "${_sqlite_root}/host-build/sqlite3.h"
       DESTINATION "${_sqlite_amalgamation}")
  file(REMOVE_RECURSE "${_sqlite_root}/host-build")
endif()

add_library(bexlor_sqlite STATIC "${_sqlite_amalgamation}/sqlite3.c")
target_include_directories(bexlor_sqlite SYSTEM PUBLIC "${_sqlite_amalgamation}")
# What the program asks of SQLite: reading and writing its own files from several threads; no
# extensions loaded from disk.
target_compile_definitions(bexlor_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
                                                 SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0)
# Its own code, not ours: no warnings to fix and no debug information to step through.
target_compile_options(bexlor_sqlite PRIVATE -w -g0)
add_library(SQLite::SQLite3 ALIAS bexlor_sqlite)
