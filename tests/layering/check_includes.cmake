# Checks every quoted include of the tree against the layering, the way the
# compiler resolves it (beside the including file first, then the include
# directories in order), and lists every break:
#
#  - an include that climbs out of its folder ("../x.h") or names an absolute path;
#  - a program (src/bin/P/, tools/P/) or a library (src/L/, qellibsh/) that
#    includes a header of another program's folder: only that program's own
#    files, its tests and its benchmarks may;
#  - a library header that includes a header of a library its library does
#    not link publicly (every file that includes it would need that library);
#  - a source that includes "dir/x.h" of a library it does not link (the
#    build fails for that too; listed here so the message names the rule).
#
# Run by CTest: cmake -DSOURCE_DIR=... -DBUILD_DIR=... -P check_includes.cmake
# It reads BUILD_DIR/compile_commands.json and BUILD_DIR/layering/libraries.cmake
# (each exported library's folder and public include directories).

cmake_minimum_required(VERSION 3.25)

file(READ ${BUILD_DIR}/compile_commands.json commands)
include(${BUILD_DIR}/layering/libraries.cmake)  # sets TM_LIBRARIES, TM_<lib>_DIR, TM_<lib>_PUBLIC

set(failures "")

# Every prefix that some library exports, as in "prefix/x.h".
set(exported_prefixes "")
file(GLOB export_roots LIST_DIRECTORIES true ${BUILD_DIR}/include/*/*)
foreach(root ${export_roots})
  get_filename_component(prefix ${root} NAME)
  list(APPEND exported_prefixes ${prefix})
endforeach()

# The program folder that holds `path` ("src/bin/P" or "tools/P"), or "".
function(program_folder path out)
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${path})
  if(rel MATCHES "^(src/bin/[^/]+|tools/[^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# True when `path` is code of a test or a benchmark.
function(is_test_code path out)
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${path})
  if(rel MATCHES "^(tests|bench)/" OR rel MATCHES "(_test\\.cc|_fuzzer\\.cc|_fixture\\.h|test_util\\.h)$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The quoted includes of `file`.
function(quoted_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(names "")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Checks the includes of `file`, which is compiled with the include
# directories `dirs`; follows the headers found beside it. `visited` is the
# name of the list of files checked so far with these directories.
function(check_file file dirs visited)
  list(APPEND ${visited} ${file})
  get_filename_component(here ${file} DIRECTORY)
  program_folder(${file} own_program)
  is_test_code(${file} test_code)
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
  quoted_includes(${file} names)
  set(found_beside "")
  foreach(name ${names})
    if(name MATCHES "(^|/)\\.\\.(/|$)" OR IS_ABSOLUTE "${name}")
      list(APPEND failures "${shown}: \"${name}\" reaches out of its folder (include a library header by its prefix)")
      continue()
    endif()
    if(EXISTS ${here}/${name} AND NOT IS_DIRECTORY ${here}/${name})
      list(APPEND found_beside ${here}/${name})
      continue()
    endif()
    set(resolved "")
    foreach(dir ${dirs})
      if(EXISTS ${dir}/${name} AND NOT IS_DIRECTORY ${dir}/${name})
        set(resolved ${dir}/${name})
        break()
      endif()
    endforeach()
    if(resolved STREQUAL "")
      string(REGEX MATCH "^[^/]+/" prefix "${name}")
      string(REGEX REPLACE "/$" "" prefix "${prefix}")
      if(NOT prefix STREQUAL "" AND prefix IN_LIST exported_prefixes)
        list(APPEND failures "${shown}: \"${name}\" belongs to a library that this code does not link (publicly, for a header)")
      endif()
      continue()
    endif()
    file(REAL_PATH ${resolved} real)
    program_folder(${real} their_program)
    if(NOT their_program STREQUAL "" AND NOT their_program STREQUAL own_program AND NOT test_code)
      list(APPEND failures "${shown}: \"${name}\" is a header of the program folder ${their_program}/")
    endif()
  endforeach()
  foreach(header ${found_beside})
    if(NOT header IN_LIST ${visited})
      check_file(${header} "${dirs}" ${visited})
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
  set(${visited} "${${visited}}" PARENT_SCOPE)
endfunction()

# The include directories of one compile command, in order.
function(include_dirs command out)
  separate_arguments(args UNIX_COMMAND "${command}")
  set(dirs "")
  set(take_next FALSE)
  foreach(arg ${args})
    if(take_next)
      list(APPEND dirs ${arg})
      set(take_next FALSE)
    elseif(arg MATCHES "^-(I|isystem)$")
      set(take_next TRUE)
    elseif(arg MATCHES "^-I(.+)$")
      list(APPEND dirs ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

# 1. Every source the build compiles, with the include directories it gets.
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  string(JSON command GET "${commands}" ${i} command)
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
  file(RELATIVE_PATH in_build ${BUILD_DIR} ${file})
  if(rel MATCHES "^\\.\\./" OR NOT in_build MATCHES "^\\.\\./" OR NOT EXISTS ${file})
    continue()  # not ours, or generated into the build directory
  endif()
  include_dirs("${command}" dirs)
  set(seen "")
  check_file(${file} "${dirs}" seen)
endforeach()

# 2. Each exported library's headers, with only what its users get from it.
foreach(lib ${TM_LIBRARIES})
  file(GLOB headers ${TM_${lib}_DIR}/*.h)
  foreach(header ${headers})
    is_test_code(${header} test_code)
    if(test_code)
      continue()  # seen only by tests, which link what they include
    endif()
    set(seen "")
    check_file(${header} "${TM_${lib}_PUBLIC}" seen)
  endforeach()
endforeach()

list(REMOVE_DUPLICATES failures)
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Includes that break the layering:\n  ${text}")
endif()
message(STATUS "the quoted includes of ${count} sources and their headers keep to the layering")
