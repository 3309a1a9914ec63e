# The GPU architectures the real back-end embeds machine code for, chosen
# from what the installed nvcc offers: every real architecture it lists,
# less those skipped below, plus PTX of the newest for GPUs that come later.
set(KORVANE_CUDA_SKIPPED_ARCHITECTURES "53;62;72;87;88;101;103;110;121" CACHE STRING
  "Architectures left out of the default list: integrated and embedded GPUs (Jetson, DRIVE, DGX Spark), and variants that run the machine code of their family's first chip")
set(KORVANE_CUDA_ARCHITECTURES "" CACHE STRING
  "Architectures to embed machine code for instead of the default list, e.g. 75;120 for a quicker build; the last one also as PTX")

# Sets `out` to the CUDA_ARCHITECTURES value: machine code for each chosen
# architecture, PTX for the newest.
function(korvane_cuda_architectures nvcc out)
  set(chosen ${KORVANE_CUDA_ARCHITECTURES})
  if(NOT chosen)
    execute_process(COMMAND ${nvcc} --list-gpu-arch OUTPUT_VARIABLE listed RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${nvcc} --list-gpu-arch failed")
    endif()
    string(REGEX MATCHALL "compute_[0-9]+" listed "${listed}")
    foreach(name IN LISTS listed)
      string(REPLACE "compute_" "" architecture ${name})
      if(NOT architecture IN_LIST KORVANE_CUDA_SKIPPED_ARCHITECTURES)
        list(APPEND chosen ${architecture})
      endif()
    endforeach()
  endif()
  list(SORT chosen COMPARE NATURAL)
  list(REMOVE_DUPLICATES chosen)
  if(NOT chosen)
    message(FATAL_ERROR "No CUDA architecture to build for")
  endif()
  list(POP_BACK chosen newest)
  list(TRANSFORM chosen APPEND "-real")
  list(APPEND chosen ${newest})  # machine code and PTX
  set(${out} ${chosen} PARENT_SCOPE)
endfunction()
