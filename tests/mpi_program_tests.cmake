# The programs a user runs over MPI, invert --mpi and check --mpi and the
# example in examples/, on stacks of ranks started as cmake/mpi_launcher.cmake
# says.
add_executable(npy_matrix_writer npy_matrix_writer.cpp)

# name | arguments of run_mpi_cli.cmake, their lists separated by commas
function(mpi_cli_case name)
  add_test(NAME cli_mpi_${name} COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:korvane_cli>
    -DWRITER=$<TARGET_FILE:npy_matrix_writer> "-DLAUNCH=${KORVANE_MPIEXEC}" "-DAFTER=${KORVANE_MPIEXEC_AFTER}"
    -DLAUNCH_LAST=${MPIEXEC_NUMPROC_FLAG}
    -DDIR=${CMAKE_CURRENT_BINARY_DIR}/mpi_cli/${name} ${ARGN} -P ${CMAKE_CURRENT_SOURCE_DIR}/run_mpi_cli.cmake)
  set_tests_properties(cli_mpi_${name} PROPERTIES ENVIRONMENT "${KORVANE_MPIEXEC_ENVIRONMENT}" TIMEOUT 300
    LABELS distributed)
endfunction()

# The file the one-process program writes, from every layout it reads:
# uneven splits, ranks without rows (n < ranks), threads in each rank.
mpi_cli_case(same_file_float32 -DSAME=ON "-DMATRIX=200,0,<f4,C" "-DRANKS=1,2,3,4" "-DARGS=--threads,2")
mpi_cli_case(same_file_fewer_rows_than_ranks -DSAME=ON "-DMATRIX=2,0,>f8,F" "-DRANKS=3,4")
mpi_cli_case(same_file_one_element -DSAME=ON "-DMATRIX=1,0,<f8,C" "-DRANKS=2")
mpi_cli_case(same_file_stack -DSAME=ON "-DMATRIX=65,3,>f4,F" "-DRANKS=2,3")
mpi_cli_case(same_file_stack_of_stacks -DSAME=ON "-DMATRIX=9,2x3,<f8,F" "-DRANKS=2")

# Nothing is written where any rank fails, and OUT keeps what it held.
mpi_cli_case(breakdown -DEXIT=1 "-DMATRIX=64,0,<f4,C,ZERO_ROW" "-DRANKS=2"
  "-DSTDERR=korvane: [^\n]*a.npy: the matrix is singular or needs row exchanges[^\n]*\\(result -4\\)")
mpi_cli_case(non_finite_on_the_last_rank -DEXIT=1 "-DMATRIX=64,0,<f4,C,NAN_AT_ROW,60" "-DRANKS=3"
  "-DSTDERR=korvane: [^\n]*a.npy: the matrix holds -?nan at row 61, column 1: only finite")
# Two ranks of Open MPI on one machine write their own rows; more share the
# writes out among fewer of them, and MPICH's shared memory cannot start
# under the limit at all.
if(MPI_C_LIBRARIES MATCHES "openmpi")
  mpi_cli_case(a_rank_cannot_write -DEXIT=1 "-DMATRIX=64,0,<f4,C" "-DRANKS=2"
    "-DLAST_RANK_WRAP=sh,${CMAKE_CURRENT_SOURCE_DIR}/with_file_limit.sh,survive"
    "-DSTDERR=korvane: rank 1 of 2: [^\n]*x.npy: cannot write")
endif()
# The job ends with the rank; the temporary file stays behind.
mpi_cli_case(a_rank_dies -DEXIT=nonzero "-DMATRIX=64,0,<f4,C" "-DRANKS=2"
  "-DLAST_RANK_WRAP=sh,${CMAKE_CURRENT_SOURCE_DIR}/with_file_limit.sh" -DLEAVES_TEMPORARY=ON)
mpi_cli_case(text_refused -DEXIT=2 -DIN=${PROJECT_SOURCE_DIR}/examples/two-by-two.txt "-DRANKS=2"
  "-DSTDERR=^korvane: --mpi reads .npy files only")
mpi_cli_case(missing_file -DEXIT=1 -DIN=${CMAKE_CURRENT_BINARY_DIR}/no-such-file.npy "-DRANKS=2"
  "-DSTDERR=^korvane: [^\n]*no-such-file.npy: cannot open for reading: No such file or directory")

# check --mpi reports what one process does, but the O(n³) residuals.
set(check_args ${MPIEXEC_NUMPROC_FLAG} 3 ${KORVANE_MPIEXEC_AFTER} $<TARGET_FILE:korvane_cli> check --mpi
  ${npy}/stack-breakdown.npy)
add_test(NAME cli_mpi_check COMMAND ${CMAKE_COMMAND} -DPROGRAM=${MPIEXEC_EXECUTABLE} "-DARGS=${check_args}"
  -DEXIT=1 "-DSTDOUT=^matrix 1 of 2: n 2, host path, 3 ranks, result 0 \\(success\\), inversion [0-9.]+ s, \
max\\|X\\*A\\*v - v\\| / max\\|v\\| [-0-9.e]+\nmatrix 2 of 2: n 2, host path, 3 ranks, result -4"
  -P ${CMAKE_CURRENT_SOURCE_DIR}/run_cli.cmake)
set_tests_properties(cli_mpi_check PROPERTIES ENVIRONMENT "${KORVANE_MPIEXEC_ENVIRONMENT}" TIMEOUT 120
  LABELS distributed)

# The example a user copies, as its comment builds and runs it.
add_executable(example_distributed ${PROJECT_SOURCE_DIR}/examples/distributed.c)
target_link_libraries(example_distributed PRIVATE korvane_mpi korvane)
# With Clang, the C++ half of the sanitizers' runtime comes with the C++
# link alone, and the sanitized libraries need it.
set_target_properties(example_distributed PROPERTIES LINKER_LANGUAGE CXX)
set(example_args ${MPIEXEC_NUMPROC_FLAG} 3 ${KORVANE_MPIEXEC_AFTER} $<TARGET_FILE:example_distributed> 200)
add_test(NAME example_distributed COMMAND ${CMAKE_COMMAND} -DPROGRAM=${MPIEXEC_EXECUTABLE} "-DARGS=${example_args}"
  -DEXIT=0 "-DSTDOUT=^order 200 on 3 ranks: result 0, the same bits as one process\n$"
  -P ${CMAKE_CURRENT_SOURCE_DIR}/run_cli.cmake)
set_tests_properties(example_distributed PROPERTIES ENVIRONMENT "${KORVANE_MPIEXEC_ENVIRONMENT}" TIMEOUT 120
  LABELS distributed)
