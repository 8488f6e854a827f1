# Debian packages with CPack (cpack -G DEB in a Release build; see
# scripts/build-packages.sh), one per install component:
#   libtavi-lidar         runtime: the shared libraries
#   libtavi-lidar-dev     dev: headers, CMake package, pkg-config file
#   tavi-lidar-tools      tools: tavi-lidar, tavi-lidar-sim, manual pages, bash completion
#   python3-tavi-lidar    python: the module with its type stubs
#   tavi-lidar-doc        doc: the guide (Markdown) and the change log
# Each carries /usr/share/doc/<package>/copyright. No package ships a
# conffile; libtavi-lidar's postrm (CPack's ldconfig call) is why a removed
# libtavi-lidar stays in dpkg's "rc" state until `dpkg --purge libtavi-lidar`.
# Versions follow the project version; the dependencies on other packages are
# computed from the binaries (dpkg-shlibdeps), those between ours are exact.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavi-lidar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tavi_lidar developers")
set(CPACK_PACKAGE_CONTACT "tavi_lidar developers <tavi-lidar@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host library for network-attached lidars")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# dpkg-shlibdeps must find our own libraries, which another component ships:
# the build tree's copies (the dependency on our package is written below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
if(TARGET tavi_lidar_dds)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/connectors/dds)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# No debug information in the packages: the Release build carries none, and
# whatever a toolchain adds is stripped.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev tools python doc)

set(tavi_deb_version "${PROJECT_VERSION}")
set(tavi_deb_runtime "libtavi-lidar (= ${tavi_deb_version})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavi-lidar)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Host library for network-attached lidars (shared library)\n"
    " Commands over UDP/TCP, scan streaming, device manager with mDNS discovery,\n"
    " logger and MCAP recorder.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtavi-lidar-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${tavi_deb_runtime}")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Host library for network-attached lidars (development files)\n"
    " Headers, the CMake package tavi_lidar and the pkg-config file tavi_lidar.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavi-lidar-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${tavi_deb_runtime}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Command-line tools for network-attached lidars\n"
    " tavi-lidar (info, get/set, stream, record, view, serve, ...) and the simulator\n"
    " tavi-lidar-sim, with manual pages and bash completion.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tavi-lidar)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The extension is built for one Python minor version.
math(EXPR tavi_py_next "${Python3_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${tavi_deb_runtime}, python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${tavi_py_next}), python3-numpy")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Host library for network-attached lidars (Python 3 module)\n"
    " The module tavi_lidar with its type stubs.")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME tavi-lidar-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_DOC_DESCRIPTION
    "Host library for network-attached lidars (documentation)\n"
    " The guide: the library, the command-line tool, configuration, recordings,\n"
    " DDS, Foxglove, fleets, health and Python, as Markdown.")

include(CPack)
