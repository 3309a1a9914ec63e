# How tests start an MPI job here: KORVANE_MPIEXEC is the command before
# the rank count's value (mpiexec, its flags, the flag that takes the
# count), KORVANE_MPIEXEC_AFTER what follows the count, and
# KORVANE_MPIEXEC_ENVIRONMENT the variables the job needs. Open MPI
# refuses root without being told, counts cores as slots, binds ranks to
# the first cores (which parallel tests would share) and looks for ssh;
# MPICH's launcher starts local ranks by fork when told.
execute_process(COMMAND ${MPIEXEC_EXECUTABLE} --version OUTPUT_VARIABLE version ERROR_VARIABLE version)
set(KORVANE_MPIEXEC_AFTER ${MPIEXEC_PREFLAGS})
set(KORVANE_MPIEXEC_ENVIRONMENT)
if(version MATCHES "Open MPI|OpenRTE")
  list(APPEND KORVANE_MPIEXEC_AFTER --oversubscribe --bind-to none --mca plm isolated)
  # More ranks than cores poll for messages in turn: a rank that waits
  # yields its core, or four ranks on two cores take twenty times as long.
  set(KORVANE_MPIEXEC_ENVIRONMENT OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
    OMPI_MCA_btl_vader_single_copy_mechanism=none OMPI_MCA_mpi_yield_when_idle=1)
elseif(version MATCHES "HYDRA")
  list(APPEND KORVANE_MPIEXEC_AFTER -launcher fork)
endif()
set(KORVANE_MPIEXEC ${MPIEXEC_EXECUTABLE} ${MPIEXEC_NUMPROC_FLAG})
# A sanitized job's leak check leaves out what MPI keeps. Its stacks are
# unwound in full, through MPI's libraries built without frame pointers,
# and Open MPI's components stay loaded, so that the frames have names.
if(KORVANE_SANITIZE)
  list(APPEND KORVANE_MPIEXEC_ENVIRONMENT
    LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/distributed/mpi-leaks.supp:print_suppressions=0:fast_unwind_on_malloc=0
    OMPI_MCA_mca_base_component_disable_dlclose=1)
endif()
