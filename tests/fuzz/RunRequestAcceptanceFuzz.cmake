# Runs the request acceptance fuzzer for SECONDS from a fresh corpus: a few request texts written
# here, plus the files of SEED_DIRS that exist. Anything found is left in WORK_DIR as crash-*,
# timeout-* or oom-*, and fails the test.
#   cmake -DFUZZER=... -DWORK_DIR=... -DSEED_DIRS=... -DDICTIONARY=... -DSECONDS=30 -P this-file

set(corpus "${WORK_DIR}/corpus")
set(seeds "${WORK_DIR}/seeds")
file(REMOVE_RECURSE "${corpus}" "${seeds}")
file(MAKE_DIRECTORY "${corpus}" "${seeds}")

set(requests
  [=[{"id":"r1","method":"clipboard.read"}]=]
  [=[{"id":"r2","method":"login.set","args":{"enabled":true}}]=]
  [=[{"id":"","method":"speech.start","args":{"locale":"en-US","retain":false,"n":[1,2.5,-3e2,null]}}]=]
  [=[{"id":"g","method":"language.generate","args":{"prompt":"Caf\u00e9 \ud83d\ude00","maxTokens":64}}]=]
  [=[{"method":"speech.status","id":"s","args":null,"extra":{"nested":[[{}]]}}]=]
  [=[{"id":"a","method":"qa.status","args":[1,2,3]}]=]
  [=[{"id":"x\u0000y","method":"capture.ack","args":{"ids":["1","2"],"big":18446744073709551615}}]=]
  [=[{"id":"inf","method":"language.download","args":{"size":1e999}}]=]
  [=[  {"id" : "w" , "method" : "apple.watch" , "args" : { "interval" : 0.25 } }  ]=]
)
set(n 0)
foreach(request IN LISTS requests)
  math(EXPR n "${n} + 1")
  file(WRITE "${seeds}/request-${n}.json" "${request}")
endforeach()

set(dirs "${corpus}" "${seeds}")
foreach(dir IN LISTS SEED_DIRS)
  if(IS_DIRECTORY "${dir}")
    list(APPEND dirs "${dir}")
  else()
    message(STATUS "No seeds at ${dir}; running without them")
  endif()
endforeach()

execute_process(
  COMMAND "${FUZZER}" "-max_total_time=${SECONDS}" -timeout=60 -rss_limit_mb=4096
    "-dict=${DICTIONARY}" "-artifact_prefix=${WORK_DIR}/" -print_final_stats=1 ${dirs}
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The request acceptance fuzzer found a fault (exit ${result}); reproducer in ${WORK_DIR}")
endif()
