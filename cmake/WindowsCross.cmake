# Libraries for the Windows cross build. Header-only pieces come from the host's Debian packages
# through a folder of links (the host's /usr/include itself would bring glibc's headers along).
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_dir nlohmann unicode)
  if(NOT EXISTS ${_host_headers}/${_dir})
    file(CREATE_LINK /usr/include/${_dir} ${_host_headers}/${_dir} SYMBOLIC)
  endif()
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_host_headers})

# ICU's UTF-8 macros are inline; code that needs ICU's library stays out of the cross build.
add_library(ICU::uc INTERFACE IMPORTED)
target_include_directories(ICU::uc SYSTEM INTERFACE ${_host_headers})

# GoogleTest from Debian's source package, built for the target.
if(BEXLOR_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # It defines the GTest:: names itself.
endif()
