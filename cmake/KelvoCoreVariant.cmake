# kelvo_core once more, from the same sources, with compile options and
# definitions of its own: the allocation-failure build and the fuzzers'
# instrumented build. Users link it in place of kelvo_core.
function(kelvo_core_variant name)
  cmake_parse_arguments(arg "" "" "OPTIONS;DEFINITIONS" ${ARGN})
  get_target_property(sources kelvo_core SOURCES)
  get_target_property(sourceDirectory kelvo_core SOURCE_DIR)
  set(paths)
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${sourceDirectory}/${source})
    endif()
    list(APPEND paths ${source})
  endforeach()
  add_library(${name} STATIC ${paths})
  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                   INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(value kelvo_core ${property})
    if(value)
      set_property(TARGET ${name} PROPERTY ${property} ${value})
    endif()
  endforeach()
  target_compile_definitions(${name} PUBLIC ${arg_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${arg_OPTIONS})
endfunction()

# The program once more, from app/main.cpp and any extra sources, linked with
# a variant of kelvo_core made with the given definitions (the test build's
# seams, the allocation-failure build). Made once: a later call for a name
# that exists already does nothing, so that every suite that runs the
# program can ask for it.
function(kelvo_program_variant name)
  cmake_parse_arguments(arg "" "" "DEFINITIONS;SOURCES" ${ARGN})
  if(TARGET ${name})
    return()
  endif()
  kelvo_core_variant(${name}_core DEFINITIONS ${arg_DEFINITIONS})
  add_executable(${name} ${PROJECT_SOURCE_DIR}/app/main.cpp ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${name}_core)
  target_compile_options(${name} PRIVATE ${KELVO_WARNING_FLAGS})
  kelvo_idna_dlls_beside(${name})
  if(WIN32)
    kelvo_windows_resources(${name})
  endif()
endfunction()
