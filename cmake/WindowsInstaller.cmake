# The Windows installer TovaneSetup-{version}.exe, made by makensis (Debian's nsis) from a folder
# that holds the program files as they are installed.
find_program(BEXLOR_MAKENSIS makensis)

# bexlor_add_installer(<target> VERSION <x.y.z> PAYLOAD <folder> OUTPUT <file> [DEPENDS ...])
# The payload folder is filled by the DEPENDS steps; it must hold Bexlor.exe.
function(bexlor_add_installer target)
  cmake_parse_arguments(ARG "" "VERSION;PAYLOAD;OUTPUT" "DEPENDS" ${ARGN})
  set(_script ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
  get_filename_component(_folder ${ARG_OUTPUT} DIRECTORY)
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_folder}
    COMMAND ${BEXLOR_MAKENSIS} -V2 -DVERSION=${ARG_VERSION} -DPAYLOAD=${ARG_PAYLOAD} -DOUTFILE=${ARG_OUTPUT}
            -DICON=${PROJECT_SOURCE_DIR}/assets/bexlor.ico ${_script}
    DEPENDS ${_script} ${ARG_DEPENDS}
    COMMENT "Making the installer ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
