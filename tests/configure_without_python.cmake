# Configures the project as on a machine without Python: no python on PATH,
# and CMake's own search for one turned off, since it looks in the system's
# folders beyond PATH. The build (make demo) must need none; where a CUDA
# compiler is given, the CUDA back-end must be configured too.
#   SOURCE: the project; WORK: scratch; C, CXX, CUDA: the compilers
#   (CUDA empty where there is none)
file(REMOVE_RECURSE ${WORK})
set(bin ${WORK}/bin)
file(MAKE_DIRECTORY ${bin})
string(REPLACE ":" ";" path "$ENV{PATH}")
foreach(dir IN LISTS path)
  # Not "[": it would turn the rest of the list into one element.
  file(GLOB programs LIST_DIRECTORIES true "${dir}/[A-Za-z0-9_]*")
  foreach(program IN LISTS programs)
    get_filename_component(name ${program} NAME)
    if(NOT name MATCHES "^python" AND NOT EXISTS ${bin}/${name})
      file(CREATE_LINK ${program} ${bin}/${name} SYMBOLIC)
    endif()
  endforeach()
endforeach()

set(options -DCMAKE_C_COMPILER=${C} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)
set(backends "emulator, cpu")
if(CUDA)
  list(APPEND options -DCMAKE_CUDA_COMPILER=${CUDA} -DKORVANE_CUDA_ARCHITECTURES=75)
  set(backends "emulator, cpu, CUDA")
else()
  list(APPEND options -DKORVANE_WITH_CUDA=OFF)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${bin} ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build ${options}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring without Python failed:\n${out}\n${err}")
endif()
if(NOT out MATCHES "Korvane device back-ends: ${backends}")
  message(FATAL_ERROR "configured without the back-ends ${backends}:\n${out}")
endif()
