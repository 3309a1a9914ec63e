# Installs the build into a fresh prefix, then builds and runs the examples
# against it as a user would: the C and C++ programs through the CMake
# package (find_package), the C program through pkg-config too.
#   BUILD: the build tree to install; SOURCE: examples/; WORK: scratch
#   LIBDIR: the library directory under the prefix; FLAGS: compiler flags
#   VERSION: where the program is built, the version it must print
# The examples are built with the system's default compilers, as a user
# would build them.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect text)
  run(${ARGN})
  if(NOT output STREQUAL text)
    message(FATAL_ERROR "${ARGN} printed '${output}', not '${text}'")
  endif()
endfunction()

set(inverse "-2 1\n1.5 -0.5\n")
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
  -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/cmake)
expect("${inverse}" ${WORK}/cmake/invert_c)
expect("${inverse}[[0, 1], [1, 0]]: singular, or needs row exchanges\n" ${WORK}/cmake/invert_cpp)

# The command in invert.c's comment.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs korvane)
separate_arguments(pkg_config_flags UNIX_COMMAND "${output}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
run(cc ${flags} ${SOURCE}/invert.c ${pkg_config_flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK}/invert_pkg_config)
expect("${inverse}" ${WORK}/invert_pkg_config)

# The program is installed too, and finds the library beside it by itself.
if(VERSION)
  expect("korvane ${VERSION}\n" ${prefix}/bin/korvane --version)
endif()
