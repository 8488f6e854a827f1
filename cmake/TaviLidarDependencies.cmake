# Every dependency comes from Debian packages installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(foonathan_memory REQUIRED)
pkg_check_modules(tomlplusplus REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(libuv REQUIRED IMPORTED_TARGET libuv)
# The recorder: protobuf messages (protoc at build time), zstd chunks, CRC-32.
find_package(Protobuf REQUIRED)
pkg_check_modules(libzstd REQUIRED IMPORTED_TARGET libzstd)
find_package(ZLIB REQUIRED)
# Reading recordings: lz4-compressed chunks (the LZ4 frame format).
pkg_check_modules(liblz4 REQUIRED IMPORTED_TARGET liblz4)
