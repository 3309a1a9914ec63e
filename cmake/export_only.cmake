# korvane_export_only(target map): a shared library exports only what its
# version script `map` names. Template code from the standard library has
# default visibility; the script keeps it out of the export table too.
# Clang links the sanitizers' runtime into programs alone: a sanitized
# library then finds it in the program that loads it.
function(korvane_export_only target map)
  if(APPLE OR WIN32)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  if(NOT (KORVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${map})
endfunction()
