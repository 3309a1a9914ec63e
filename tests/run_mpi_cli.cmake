# Runs `korvane invert --mpi` on a stack of ranks and checks what it leaves.
#   PROGRAM, WRITER: the program and tests/npy_matrix_writer
#   LAUNCH, AFTER: the launcher up to the count of ranks (e.g. mpiexec;-n)
#   and what follows the count (;-lists)
#   DIR: a folder of this test's own
#   MATRIX: the writer's arguments after OUT or IN: a file to read
#   RANKS: the counts of ranks to run
#   ARGS: further options of the program
# MATRIX, RANKS, ARGS and LAST_RANK_WRAP are lists separated by commas.
# With SAME, each run must write the very file that the one-process
# program writes. Otherwise each run must exit with EXIT, say STDERR on
# standard error, and leave OUT as it was, with no temporary file beside
# it (EXIT may be "nonzero"; a rank that dies may leave a temporary file:
# LEAVES_TEMPORARY). LAST_RANK_WRAP is a command that the last
# rank's program runs under, LAUNCH_LAST the count flag of its part of the
# command line.
foreach(list MATRIX RANKS ARGS LAST_RANK_WRAP)
  string(REPLACE "," ";" ${list} "${${list}}")
endforeach()
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(out ${DIR}/x.npy)
if(NOT IN)
  set(in ${DIR}/a.npy)
  execute_process(COMMAND ${WRITER} ${in} ${MATRIX} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npy_matrix_writer ${MATRIX} failed: ${status}")
  endif()
else()
  set(in ${IN})
endif()
if(SAME)
  execute_process(COMMAND ${PROGRAM} invert ${in} ${DIR}/one-process.npy RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the one-process program failed (${status}):\n${err}")
  endif()
endif()
foreach(ranks IN LISTS RANKS)
  set(run ${LAUNCH} ${ranks} ${AFTER} ${PROGRAM} invert --mpi ${ARGS} ${in} ${out})
  if(LAST_RANK_WRAP)
    math(EXPR others "${ranks} - 1")
    set(run ${LAUNCH} ${others} ${AFTER} ${PROGRAM} invert --mpi ${ARGS} ${in} ${out}
      : ${LAUNCH_LAST} 1 ${LAST_RANK_WRAP} ${PROGRAM} invert --mpi ${ARGS} ${in} ${out})
  endif()
  file(WRITE ${out} "what was here before")
  execute_process(COMMAND ${run} RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE err TIMEOUT 120)
  set(report "${ranks} ranks: exit ${status}\n${stdout}\n${err}")
  file(GLOB left ${DIR}/.korvane-*)
  if(SAME)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "failed\n${report}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${DIR}/one-process.npy ${out} RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "not the file the one-process program writes\n${report}")
    endif()
  else()
    if(EXIT STREQUAL "nonzero" AND status EQUAL 0 OR NOT EXIT STREQUAL "nonzero" AND NOT status STREQUAL EXIT)
      message(FATAL_ERROR "expected exit ${EXIT}\n${report}")
    endif()
    if(NOT err MATCHES "${STDERR}")
      message(FATAL_ERROR "stderr does not match '${STDERR}'\n${report}")
    endif()
    file(READ ${out} kept)
    if(NOT kept STREQUAL "what was here before")
      message(FATAL_ERROR "the output file was replaced\n${report}")
    endif()
    if(left AND NOT LEAVES_TEMPORARY)
      message(FATAL_ERROR "left behind: ${left}\n${report}")
    endif()
  endif()
endforeach()
