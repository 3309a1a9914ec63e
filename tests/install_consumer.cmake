# Installs the build into a fresh prefix, then builds and runs the consumer
# against it both ways: find_package and pkg-config.
#   BUILD: the build tree to install; SOURCE: tests/consumer; WORK: scratch
#   LIBDIR: the library directory under the prefix; FLAGS: C compiler flags
#   VERSION: where the program is built, the version it must print
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(way find_package pkg_config)
  set(options "-DCMAKE_C_FLAGS=${FLAGS}" -DCMAKE_PREFIX_PATH=${prefix})
  if(way STREQUAL pkg_config)
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
    set(options "-DCMAKE_C_FLAGS=${FLAGS}" -DUSE_PKG_CONFIG=ON)
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/${way} ${options})
  run(${CMAKE_COMMAND} --build ${WORK}/${way})
  run(${WORK}/${way}/consumer)
  if(NOT output STREQUAL "-2 1 1.5 -0.5 result 0\n")
    message(FATAL_ERROR "${way}: the consumer printed '${output}'")
  endif()
endforeach()

# The program is installed too, and finds the library beside it by itself.
if(VERSION)
  run(${prefix}/bin/korvane --version)
  if(NOT output STREQUAL "korvane ${VERSION}\n")
    message(FATAL_ERROR "the installed program printed '${output}'")
  endif()
endif()
