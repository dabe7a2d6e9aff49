# Libraries for the Windows cross build. Header-only pieces come from the host's Debian packages
# through a folder of links (the host's /usr/include itself would bring glibc's headers along).
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
if(NOT EXISTS ${_host_headers}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${_host_headers}/nlohmann SYMBOLIC)
endif()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_host_headers})
# Boost.Beast and Asio (header-only) for the automation API; Asio needs Winsock on Windows.
if(NOT EXISTS ${_host_headers}/boost)
  file(CREATE_LINK /usr/include/boost ${_host_headers}/boost SYMBOLIC)
endif()
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${_host_headers})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00)

include(${CMAKE_CURRENT_LIST_DIR}/IcuFromSource.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsInstaller.cmake)
# The program's HTTPS client and the other libraries of the whole program; off for the usual cross
# build of the Qt-free targets, so that it stays small.
option(BEXLOR_WINDOWS_CURL "Build libcurl for the Windows cross build" OFF)
if(BEXLOR_WINDOWS_CURL OR BEXLOR_WINDOWS_APP)
  include(${CMAKE_CURRENT_LIST_DIR}/CurlFromSource.cmake)
endif()
if(BEXLOR_WINDOWS_APP)
  include(${CMAKE_CURRENT_LIST_DIR}/SqliteFromSource.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/SimdjsonFromSource.cmake)
endif()
# Code that uses only ICU's inline UTF-8 macros finds them here too: the headers of the ICU we
# build, never the host's (an older build dir may still link to those).
if(IS_SYMLINK ${_host_headers}/unicode)
  file(READ_SYMLINK ${_host_headers}/unicode _unicode_target)
  if(NOT _unicode_target STREQUAL "${BEXLOR_ICU_HEADERS}/unicode")
    file(REMOVE ${_host_headers}/unicode)
  endif()
endif()
if(NOT EXISTS ${_host_headers}/unicode)
  file(CREATE_LINK ${BEXLOR_ICU_HEADERS}/unicode ${_host_headers}/unicode SYMBOLIC)
endif()

# GoogleTest from Debian's source package, built for the target.
if(BEXLOR_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # It defines the GTest:: names itself.
endif()
