# Resources of the Windows programs, compiled by the toolchain's windres.
#
#   kelvo_windows_resources(target)   manifest and version information
#   kelvo_windows_manifest(target)    manifest only (the test helpers, so that
#                                     they pass UTF-8 names as the program does)
#
# The version is the project's; the commit is KELVO_COMMIT, by default the
# checkout's HEAD when CMake configures (a build from an exported tree
# without .git passes it: scripts/package-windows.sh).

set(KELVO_COMMIT "" CACHE STRING "Commit the program is built from (default: the checkout's HEAD)")

function(kelvo_source_commit out)
  if(KELVO_COMMIT)
    set(${out} ${KELVO_COMMIT} PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  set(commit "unknown")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed)
      set(commit ${head})
      # Configure again when HEAD moves, so the resource never names an older commit.
      foreach(name HEAD logs/HEAD)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(path AND NOT IS_ABSOLUTE ${path})
          set(path ${PROJECT_SOURCE_DIR}/${path})
        endif()
        if(path AND EXISTS ${path})
          set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
        endif()
      endforeach()
    endif()
  endif()
  set(${out} ${commit} PARENT_SCOPE)
endfunction()

set(KELVO_MANIFEST_FILE ${PROJECT_SOURCE_DIR}/app/kelvo_certificates.manifest)

# The time the release carries (the PE header's time stamp): the commit's,
# unless SOURCE_DATE_EPOCH says otherwise, so that every build of one commit
# stamps the same second.
function(kelvo_source_date_epoch out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(${out} $ENV{SOURCE_DATE_EPOCH} PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  set(epoch 0)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND time MATCHES "^[0-9]+$")
      set(epoch ${time})
    endif()
  endif()
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

function(kelvo_windows_resources target)
  kelvo_source_commit(KELVO_COMMIT)
  string(SUBSTRING ${KELVO_COMMIT} 0 12 short)
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(${part} ${PROJECT_VERSION_${part}})
    if(NOT ${part})
      set(${part} 0)
    endif()
  endforeach()
  set(KELVO_VERSION_COMMAS "${MAJOR},${MINOR},${PATCH},${TWEAK}")
  set(KELVO_VERSION_DOTS "${MAJOR}.${MINOR}.${PATCH}.${TWEAK}")
  set(KELVO_PRODUCT_VERSION "${PROJECT_VERSION}+${short}")
  configure_file(${PROJECT_SOURCE_DIR}/app/kelvo_certificates.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${KELVO_MANIFEST_FILE})
endfunction()

function(kelvo_windows_manifest target)
  configure_file(${PROJECT_SOURCE_DIR}/app/manifest.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}-manifest.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}-manifest.rc)
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}-manifest.rc APPEND PROPERTY OBJECT_DEPENDS
               ${KELVO_MANIFEST_FILE})
endfunction()
