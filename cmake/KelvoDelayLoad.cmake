# System DLLs the Windows program loads when first called, from the system
# folder only.
#
# Windows resolves a program's load-time imports from the program's own
# folder first, unless the DLL is one of the system's KnownDLLs: a copy of
# such a DLL planted beside the program (a Downloads folder, a share) would
# load into an elevated run before main. Delay-loaded, the DLL is loaded on
# the first call into it, through the delay-load helper, which the program
# points at the system folder (process/library_search_windows.cpp).
#
# kelvo_delay_load_library(NAME OUT_VARIABLE) makes a delay-import library
# for the DLL of the toolchain's import library NAME (libNAME.a) and sets
# OUT_VARIABLE to its path: dlltool writes it from a module definition
# listing the functions that import library names.
function(kelvo_delay_load_library name outVariable)
  find_library(KELVO_IMPORT_LIBRARY_${name} NAMES ${name} REQUIRED)
  set(importLibrary ${KELVO_IMPORT_LIBRARY_${name}})
  set(folder ${CMAKE_BINARY_DIR}/delay-load)
  set(library ${folder}/lib${name}_delayed.a)
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${CMAKE_NM} -g ${importLibrary} OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CMAKE_NM} cannot read ${importLibrary}")
  endif()
  # Each function's member defines its thunk ("T Name"); data has no thunk
  # and cannot be delay-loaded.
  string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" thunks "${symbols}")
  set(definition "LIBRARY ${name}.dll\nEXPORTS\n")
  foreach(thunk IN LISTS thunks)
    string(REGEX REPLACE "^[0-9a-f]+ T " "" function "${thunk}")
    string(APPEND definition "  ${function}\n")
  endforeach()
  file(WRITE ${folder}/${name}.def "${definition}")
  find_program(KELVO_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
  # dlltool names its symbols after the output file as given: a name
  # relative to the folder keeps the build folder's path out of the program
  # (two builds in two folders give the same bytes).
  execute_process(COMMAND ${KELVO_DLLTOOL} --input-def ${name}.def --dllname ${name}.dll
                          --output-delaylib lib${name}_delayed.a
                  WORKING_DIRECTORY ${folder} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${KELVO_DLLTOOL} cannot make ${library}")
  endif()
  set(${outVariable} ${library} PARENT_SCOPE)
endfunction()
