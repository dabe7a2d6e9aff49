# Libraries for the Windows cross build. Header-only pieces come from the host's Debian packages
# through a folder of links (the host's /usr/include itself would bring glibc's headers along).
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
if(NOT EXISTS ${_host_headers}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${_host_headers}/nlohmann SYMBOLIC)
endif()
# ICU's headers come with its sources below; a link left by an older build dir would mix the two.
file(REMOVE ${_host_headers}/unicode)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_host_headers})

include(${CMAKE_CURRENT_LIST_DIR}/IcuFromSource.cmake)

# GoogleTest from Debian's source package, built for the target.
if(BEXLOR_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # It defines the GTest:: names itself.
endif()
