# cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DDIST_NAME=kxiscsi-X.Y.Z -DOUTPUT=.../kxiscsi-X.Y.Z.tar.gz -P dist.cmake
#
# Packs the sources into OUTPUT, every path below DIST_NAME/. A git checkout is packed with
# `git archive HEAD`: the tarball is exactly the committed tree, reproducible from the commit.
# Anything else is packed from the source tree, leaving out .git and the build directory.
foreach(var SOURCE_DIR BINARY_DIR DIST_NAME OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "dist.cmake: ${var} is not set")
  endif()
endforeach()

find_package(Git QUIET)
set(in_git FALSE)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE toplevel OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    get_filename_component(toplevel "${toplevel}" REALPATH)
    get_filename_component(source_real "${SOURCE_DIR}" REALPATH)
    # Only a checkout of this project itself, not some repository the sources were copied into.
    if(toplevel STREQUAL source_real)
      set(in_git TRUE)
    endif()
  endif()
endif()

if(in_git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(dirty)
    message(STATUS "dist: the working tree has uncommitted changes; ${DIST_NAME}.tar.gz holds HEAD without them")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} archive --format=tar.gz
      --prefix=${DIST_NAME}/ --output=${OUTPUT} HEAD
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dist: git archive failed")
  endif()
else()
  set(stage ${BINARY_DIR}/dist-stage)
  file(REMOVE_RECURSE ${stage})
  file(MAKE_DIRECTORY ${stage})
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
  get_filename_component(binary_real "${BINARY_DIR}" REALPATH)
  foreach(entry IN LISTS entries)
    get_filename_component(entry_real "${SOURCE_DIR}/${entry}" REALPATH)
    if(entry STREQUAL ".git" OR entry_real STREQUAL binary_real)
      continue()
    endif()
    # A build directory of some other configuration inside the sources is not source either.
    if(EXISTS ${SOURCE_DIR}/${entry}/CMakeCache.txt)
      continue()
    endif()
    file(COPY ${SOURCE_DIR}/${entry} DESTINATION ${stage}/${DIST_NAME})
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUTPUT} ${DIST_NAME}
    WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc)
  file(REMOVE_RECURSE ${stage})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dist: packing the source tree failed")
  endif()
endif()
message(STATUS "dist: ${OUTPUT}")
