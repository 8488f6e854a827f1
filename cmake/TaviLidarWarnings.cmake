# Warnings of the project's own targets; third-party headers come in as system
# includes and are not affected. Warnings are errors only where the project is
# built on its own (TAVI_LIDAR_WERROR), so that a newer compiler of a host
# project that embeds this one never breaks its build.
option(TAVI_LIDAR_WERROR "Treat warnings of the project's own code as errors"
       ${TAVI_LIDAR_TOP_LEVEL})

# Every target of the project's own code: the common set plus shadowed names,
# narrowing and sign changes, C-style casts and the virtual-destructor and
# overload mistakes.
function(tavi_lidar_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wnon-virtual-dtor
    -Woverloaded-virtual)
  if(TAVI_LIDAR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(TAVI_LIDAR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis reports false "maybe uninitialized" warnings inside
    # the standard library once sanitizer instrumentation is added.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
