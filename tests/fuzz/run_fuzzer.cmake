# Runs a libFuzzer target for SECONDS from the SEEDS corpus, writing new
# inputs into a fresh FOUND folder; a crash or a finding fails the test.
file(REMOVE_RECURSE ${FOUND})
file(MAKE_DIRECTORY ${FOUND})
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -print_final_stats=1
  -artifact_prefix=${FOUND}/ ${FOUND} ${SEEDS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${status}); the input is in ${FOUND}")
endif()
