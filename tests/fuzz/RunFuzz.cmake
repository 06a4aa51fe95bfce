# Runs one fuzzer for SECONDS from a fresh corpus seeded with the files of SEED_DIRS that exist.
# Anything found is left in WORK_DIR as crash-*, timeout-* or oom-*, and fails the test.
#   cmake -DFUZZER=... -DWORK_DIR=... -DSEED_DIRS=a;b -DDICTIONARY=... -DSECONDS=30 -P this-file

set(corpus "${WORK_DIR}/corpus")
file(REMOVE_RECURSE "${corpus}")
file(MAKE_DIRECTORY "${corpus}")

set(dirs "${corpus}")
foreach(dir IN LISTS SEED_DIRS)
  if(IS_DIRECTORY "${dir}")
    list(APPEND dirs "${dir}")
  else()
    message(STATUS "No seeds at ${dir}; running without them")
  endif()
endforeach()

set(dictionary)
if(DICTIONARY)
  set(dictionary "-dict=${DICTIONARY}")
endif()

execute_process(
  COMMAND "${FUZZER}" "-max_total_time=${SECONDS}" -timeout=60 -rss_limit_mb=4096
    ${dictionary} "-artifact_prefix=${WORK_DIR}/" -print_final_stats=1 ${dirs}
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The fuzzer found a fault (exit ${result}); reproducer in ${WORK_DIR}")
endif()
