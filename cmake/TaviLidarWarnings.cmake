# Warnings as errors for the project's own targets; third-party headers come in
# as system includes and are not affected.
function(tavi_lidar_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
