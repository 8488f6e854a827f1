# Finds the interpreter and pybind11 for the Python bindings and decides
# whether they are built (TAVI_LIDAR_BUILD_PYTHON, on when both are found).
#
# The interpreter is chosen deliberately: the system's /usr/bin/python3 when
# it exists, because that is where the Debian packages of pybind11, NumPy and
# pytest install. Another one can be named with -DTAVI_LIDAR_PYTHON=<path>.
# A python3 found first on PATH (pyenv and the like) is not used by default.

if(EXISTS /usr/bin/python3)
  set(tavi_py_default /usr/bin/python3)
else()
  set(tavi_py_default "")
endif()
set(TAVI_LIDAR_PYTHON "${tavi_py_default}" CACHE FILEPATH
    "Python interpreter the bindings are built, installed and tested for")

set(tavi_py_found OFF)
if(TAVI_LIDAR_PYTHON)
  set(Python3_EXECUTABLE ${TAVI_LIDAR_PYTHON})
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module QUIET)
if(Python3_FOUND)
  find_package(pybind11 CONFIG QUIET)
  if(pybind11_FOUND)
    set(tavi_py_found ON)
  endif()
endif()

option(TAVI_LIDAR_BUILD_PYTHON "Build the Python bindings" ${tavi_py_found})
if(TAVI_LIDAR_BUILD_PYTHON)
  if(NOT Python3_FOUND)
    message(FATAL_ERROR "TAVI_LIDAR_BUILD_PYTHON: no Python 3 with its headers "
                        "(install python3-dev, or set TAVI_LIDAR_PYTHON)")
  endif()
  if(NOT pybind11_FOUND)
    find_package(pybind11 CONFIG REQUIRED)
  endif()
  set(TAVI_LIDAR_PYTHON_BUILD_DIR ${PROJECT_BINARY_DIR}/python)
  # The interpreter's own site directory for platform modules. When it lies
  # under the install prefix it is kept relative, so that
  # `cmake --install --prefix` moves the module with the library, and the
  # module finds the library relative to itself.
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_path('platlib'))"
    OUTPUT_VARIABLE tavi_py_site
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${tavi_py_site}" NORMALIZE tavi_py_under_prefix)
  if(tavi_py_under_prefix)
    file(RELATIVE_PATH tavi_py_site "${CMAKE_INSTALL_PREFIX}" "${tavi_py_site}")
  endif()
  set(TAVI_LIDAR_PYTHON_INSTALL_DIR "${tavi_py_site}" CACHE PATH
      "Where the install rules put the Python module (relative: under the prefix)")
  if(IS_ABSOLUTE "${TAVI_LIDAR_PYTHON_INSTALL_DIR}")
    set(TAVI_LIDAR_PYTHON_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    # The extension lies in the package directory tavi_lidar/.
    file(RELATIVE_PATH tavi_py_to_lib "/prefix/${TAVI_LIDAR_PYTHON_INSTALL_DIR}/tavi_lidar"
         "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set(TAVI_LIDAR_PYTHON_RPATH "$ORIGIN/${tavi_py_to_lib}")
  endif()
  message(STATUS "Python bindings: ${Python3_EXECUTABLE} (${Python3_VERSION}), "
                 "installed into ${TAVI_LIDAR_PYTHON_INSTALL_DIR}")
endif()
if(NOT TAVI_LIDAR_BUILD_PYTHON)
  if(NOT Python3_FOUND)
    message(STATUS "Python bindings: off (no Python 3 with headers at '${TAVI_LIDAR_PYTHON}')")
  elseif(NOT pybind11_FOUND)
    message(STATUS "Python bindings: off (pybind11 not found: install pybind11-dev)")
  else()
    message(STATUS "Python bindings: off")
  endif()
endif()
