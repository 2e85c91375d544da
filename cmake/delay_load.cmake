# Delay-loaded system DLLs.
#
# The loader resolves an exe's imports before its first instruction runs, searching the exe's own
# folder first for every DLL that is not one of the system's known DLLs. A DLL of that name planted
# beside the program (a download folder, say) would load in its place, elevated when the program
# is. Imported through a delay-load library instead, such a DLL is loaded on first use by
# LoadLibrary, after wWinMain has narrowed the search to the system folder.
#
# tavrel_delay_load(<target> <name>...) builds, for each MinGW import library lib<name>.a, a
# delay-load import library of every function it lists and links it ahead of the ordinary one;
# data exports cannot be delay-loaded and stay with the ordinary library. It also writes
# generated/delay_loaded.h, the DLLs' names, so that the program can load them all at start from
# the system folder and refuse to start without one, as the loader did.

find_program(TAVREL_DLLTOOL NAMES ${TOOLCHAIN_PREFIX}-dlltool REQUIRED)
if(NOT CMAKE_NM)
  find_program(CMAKE_NM NAMES ${TOOLCHAIN_PREFIX}-nm REQUIRED)
endif()

function(tavrel_delay_load target)
  set(out_dir "${CMAKE_BINARY_DIR}/delay_load")
  file(MAKE_DIRECTORY "${out_dir}")
  set(delay_libs "")
  set(names "")
  foreach(name IN LISTS ARGN)
    find_library(import_lib_${name} NAMES lib${name}.a REQUIRED NO_CACHE)
    set(import_lib "${import_lib_${name}}")
    execute_process(COMMAND ${TAVREL_DLLTOOL} --identify "${import_lib}"
      OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_NM} "${import_lib}"
      OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    # Each function has a thunk ("T name"); a data export has only its "__imp_" pointer.
    string(REGEX MATCHALL "[\r\n][0-9a-fA-F]+ T [^\r\n]+" thunks "${symbols}")
    set(def "LIBRARY \"${dll}\"\nEXPORTS\n")
    foreach(thunk IN LISTS thunks)
      string(REGEX REPLACE "^[\r\n][0-9a-fA-F]+ T " "" function "${thunk}")
      string(APPEND def "  ${function}\n")
    endforeach()
    file(CONFIGURE OUTPUT "${out_dir}/${name}.def" CONTENT "${def}" @ONLY)
    # Relative names: dlltool names the library's symbols after its output path.
    add_custom_command(OUTPUT "${out_dir}/lib${name}_delay.a"
      COMMAND ${TAVREL_DLLTOOL} --input-def "${name}.def" --dllname "${dll}"
              --output-delaylib "lib${name}_delay.a"
      DEPENDS "${out_dir}/${name}.def" WORKING_DIRECTORY "${out_dir}" VERBATIM)
    list(APPEND delay_libs "${out_dir}/lib${name}_delay.a")
    string(APPEND names "L\"${dll}\", ")
  endforeach()
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/delay_loaded.h" CONTENT
    "// Written by cmake/delay_load.cmake: the system DLLs this program loads on first use.\n#pragma once\n\ninline constexpr const wchar_t* kDelayLoadedLibraries[] = {${names}};\n" @ONLY)
  target_include_directories(${target} PRIVATE "${CMAKE_BINARY_DIR}/generated")
  add_custom_target(${target}_delay_libs DEPENDS ${delay_libs})
  add_dependencies(${target} ${target}_delay_libs)
  # Listed on the target itself, these come before the core library's ordinary import libraries.
  target_link_libraries(${target} PRIVATE ${delay_libs})
endfunction()
