# The test seams: a variant made with the definition on the left links the
# seam's file (tests/seams/) in place of the product file it stands in for.
# The release program's sources hold no test branch; what a test build does
# differently lives in these files (and, until they move, in the product
# files that still test the definition).
set(KELVO_SEAM_FILES
  # KELVO_TEST_NOW sets the time of the run.
  KELVO_TEST_SEAMS issue/clock.cpp tests/seams/clock_from_environment.cpp
  # KELVO_TEST_PAUSE_AT stops the run at a named point until the file named
  # by KELVO_TEST_PAUSE_FILE is removed.
  KELVO_TEST_SEAMS process/pause_point.cpp tests/seams/pause_from_environment.cpp
  # KELVO_TEST_LOCK_WAIT_MS sets how long a run waits for a folder's lock.
  KELVO_TEST_SEAMS output/folder_lock_wait.cpp tests/seams/lock_wait_from_environment.cpp
  # KELVO_FAIL_ALLOCATION fails one chosen allocation of the library.
  KELVO_ALLOCATION_FAILURES cryptoenv/heap.cpp tests/seams/failing_heap.cpp)

# kelvo_core once more, from the same sources (with the seams' files of its
# definitions in place of the product files), with compile options and
# definitions of its own: the allocation-failure build and the fuzzers'
# instrumented build. Users link it in place of kelvo_core.
function(kelvo_core_variant name)
  cmake_parse_arguments(arg "" "" "OPTIONS;DEFINITIONS" ${ARGN})
  get_target_property(sources kelvo_core SOURCES)
  get_target_property(sourceDirectory kelvo_core SOURCE_DIR)
  set(replaced)
  set(seamPaths)
  set(seams ${KELVO_SEAM_FILES})
  while(seams)
    list(POP_FRONT seams definition product seam)
    if(definition IN_LIST arg_DEFINITIONS)
      list(APPEND replaced ${product})
      list(APPEND seamPaths ${PROJECT_SOURCE_DIR}/${seam})
    endif()
  endwhile()
  set(paths ${seamPaths})
  foreach(source IN LISTS sources)
    if(source IN_LIST replaced)
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${source})
      set(source ${sourceDirectory}/${source})
    endif()
    list(APPEND paths ${source})
  endforeach()
  add_library(${name} STATIC ${paths})
  # A source's own compile options follow it into the variant's folder.
  foreach(path IN LISTS paths)
    get_source_file_property(options ${path} DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
    if(options)
      set_source_files_properties(${path} TARGET_DIRECTORY ${name} PROPERTIES COMPILE_OPTIONS "${options}")
    endif()
  endforeach()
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
  kelvo_own_cxx_runtime(${name})
  if(WIN32)
    kelvo_windows_resources(${name})
  endif()
endfunction()
