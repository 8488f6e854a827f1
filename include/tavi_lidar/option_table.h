#pragma once

// The options of the lidar, one row each: what the enumeration, the option
// map, the two model families' capabilities, the command line and the
// simulator know about an option all come from here. A new option is one new
// row; a new command code also goes into TAVI_LIDAR_COMMAND_MAP
// (command_interface.h), value rules of `tavi-lidar set` into the command
// line's option_values.cpp, and a simulator value other than zero into its
// option store.
//
// TAVI_LIDAR_OPTION_ROWS(R, X) calls R(X, <columns>) once per row; R picks
// the columns it hands to X. The columns:
//   name        the LidarOption enumerator
//   value       its number
//   set, get    the command that writes and the one that reads it (names of
//               LidarCommandInterface), NO_COMMAND where there is none
//   kind        how the value travels: INTEGER (4 bytes, big-endian),
//               ADDRESS (an IPv4 address as a 4-byte integer) or TEXT
//   mapped      MAPPED: in the option map, with a string form of its own;
//               UNMAPPED: neither (reached by its command code)
//   single, multi  the access the single-line and the multi-line model grant:
//               READ, WRITE, READ_WRITE, or NOT_LISTED
// Rows whose access does not follow from their commands are irregular on
// purpose (the model families list them so); a comment above each says how.
#define TAVI_LIDAR_OPTION_ROWS(R, X)                                                               \
  R(X, IP_ADDRESS, 0, SET_IP_ADDR, GET_IP_ADDR, ADDRESS, MAPPED, READ_WRITE, READ_WRITE)           \
  R(X, PORT, 1, SET_PORT, GET_PORT, INTEGER, MAPPED, READ_WRITE, READ_WRITE)                       \
  R(X, MAC_ADDRESS, 2, SET_MAC_ADDR, GET_MAC_ADDR, TEXT, MAPPED, READ_WRITE, READ_WRITE)           \
  R(X, SUBNET_MASK, 3, SET_SUBNET_MASK, GET_SUBNET_MASK, ADDRESS, MAPPED, READ_WRITE, READ_WRITE)  \
  R(X, SCAN_SPEED, 4, SET_SCAN_SPEED, GET_SCAN_SPEED, INTEGER, MAPPED, READ_WRITE, READ_WRITE)     \
  R(X, SCAN_DIRECTION, 5, SET_SCAN_DIRECTION, GET_SCAN_DIRECTION, INTEGER, MAPPED, READ_WRITE,     \
    READ_WRITE)                                                                                    \
  R(X, TRANSFER_PROTOCOL, 6, SET_TRANSFER_PROTOCOL, GET_TRANSFER_PROTOCOL, INTEGER, MAPPED,        \
    READ_WRITE, READ_WRITE)                                                                        \
  R(X, WORK_MODE, 7, SET_WORK_MODE, GET_WORK_MODE, INTEGER, MAPPED, READ_WRITE, READ_WRITE)        \
  R(X, INITIATE_DEVICE_CONNECTION, 8, SET_INITIATE_DEVICE_CONNECTION, NO_COMMAND, INTEGER, MAPPED, \
    WRITE, WRITE)                                                                                  \
  R(X, SERIAL_NUMBER, 9, SET_SERIAL_NUMBER, GET_SERIAL_NUMBER, TEXT, MAPPED, READ_WRITE,           \
    READ_WRITE)                                                                                    \
  /* REBOOT and FACTORY_MODE: granted READ_WRITE, though nothing reads them. */                    \
  R(X, REBOOT, 10, REBOOT_DEVICE, NO_COMMAND, INTEGER, MAPPED, READ_WRITE, READ_WRITE)             \
  R(X, FACTORY_MODE, 11, ENTER_FACTORY_MODE, NO_COMMAND, INTEGER, MAPPED, READ_WRITE, READ_WRITE)  \
  R(X, ECHO_MODE, 12, SET_ECHO_MODE, GET_ECHO_MODE, INTEGER, MAPPED, READ_WRITE, READ_WRITE)       \
  /* APPLY_CONFIGS: write-only on the single-line model, READ_WRITE on the multi-line. */          \
  R(X, APPLY_CONFIGS, 13, APPLY_CONFIGS, NO_COMMAND, INTEGER, MAPPED, WRITE, READ_WRITE)           \
  /* ENABLE_STREAMING: granted READ_WRITE, though it cannot be read back. */                       \
  R(X, ENABLE_STREAMING, 14, ENABLE_STREAMING, NO_COMMAND, INTEGER, MAPPED, READ_WRITE,            \
    READ_WRITE)                                                                                    \
  R(X, FILTER_LEVEL, 15, SET_FILTER_LEVEL, GET_FILTER_LEVEL, INTEGER, MAPPED, READ_WRITE,          \
    READ_WRITE)                                                                                    \
  /* The upgrade options: multi-line only. START_MCU_UPGRADE alone is READ_WRITE. */               \
  R(X, START_MCU_UPGRADE, 16, START_MCU_UPGRADE, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED,          \
    READ_WRITE)                                                                                    \
  R(X, END_MCU_UPGRADE, 17, END_MCU_UPGRADE, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED, WRITE)       \
  R(X, PROJECT_ID_VERIFICATION, 18, PROJECT_ID_VERIFICATION, NO_COMMAND, INTEGER, MAPPED,          \
    NOT_LISTED, WRITE)                                                                             \
  R(X, PRODUCT_ID_VERIFICATION, 19, PRODUCT_ID_VERIFICATION, NO_COMMAND, INTEGER, MAPPED,          \
    NOT_LISTED, WRITE)                                                                             \
  R(X, SEND_MD5_VALUE, 20, SEND_MD5_VALUE, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED, WRITE)         \
  R(X, VERIFY_MD5_VALUE, 21, VERIFY_MD5_VALUE, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED, WRITE)     \
  R(X, TRANSFER_FIRMWARE_UPGRADE_PACKAGE, 22, TRANSFER_FIRMWARE_UPGRADE_PACKAGE, NO_COMMAND,       \
    INTEGER, MAPPED, NOT_LISTED, WRITE)                                                            \
  R(X, START_FPGA_UPGRADE, 23, START_FPGA_UPGRADE, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED, WRITE) \
  R(X, END_FPGA_UPGRADE, 24, END_FPGA_UPGRADE, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED, WRITE)     \
  R(X, TRANSFER_FPGA_UPGRADE_PACKAGE, 25, TRANSFER_FPGA_UPGRADE_PACKAGE, NO_COMMAND, INTEGER,      \
    MAPPED, NOT_LISTED, WRITE)                                                                     \
  R(X, START_MEMS_UPGRADE, 26, START_MEMS_UPGRADE, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED, WRITE) \
  R(X, END_MEMS_UPGRADE, 27, END_MEMS_UPGRADE, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED, WRITE)     \
  R(X, MEMS_ID_VERIFICATION, 28, MEMS_ID_VERIFICATION, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED,    \
    WRITE)                                                                                         \
  R(X, SEND_MEMS_MD5_VALUE, 29, SEND_MEMS_MD5_VALUE, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED,      \
    WRITE)                                                                                         \
  R(X, VERIFY_MEMS_MD5_VALUE, 30, VERIFY_MEMS_MD5_VALUE, NO_COMMAND, INTEGER, MAPPED, NOT_LISTED,  \
    WRITE)                                                                                         \
  R(X, TRANSFER_MEMS_UPGRADE_PACKAGE, 31, TRANSFER_MEMS_UPGRADE_PACKAGE, NO_COMMAND, INTEGER,      \
    MAPPED, NOT_LISTED, WRITE)                                                                     \
  R(X, PRODUCT_MODEL, 32, NO_COMMAND, GET_PRODUCT_MODEL, TEXT, MAPPED, READ, READ)                 \
  R(X, FIRMWARE_VERSION, 33, NO_COMMAND, GET_FIRMWARE_VERSION, TEXT, MAPPED, READ, READ)           \
  /* FPGA_VERSION: granted READ_WRITE, though no command writes it. */                             \
  R(X, FPGA_VERSION, 34, NO_COMMAND, GET_FPGA_VERSION, TEXT, MAPPED, READ_WRITE, READ_WRITE)       \
  R(X, SPIN_SPEED, 35, NO_COMMAND, GET_SPIN_SPEED, INTEGER, MAPPED, READ, READ)                    \
  R(X, MCU_TEMPERATURE, 36, NO_COMMAND, GET_MCU_TEMPERATURE, INTEGER, MAPPED, READ, READ)          \
  R(X, FPGA_TEMPERATURE, 37, NO_COMMAND, GET_FPGA_TEMPERATURE, INTEGER, MAPPED, READ, READ)        \
  R(X, FPGA_VERSION_DATE, 38, NO_COMMAND, GET_FPGA_VERSION_DATE, INTEGER, MAPPED, READ, READ)      \
  R(X, HIGH_VOLTAGE, 39, NO_COMMAND, GET_HIGH_VOLTAGE, INTEGER, MAPPED, READ, READ)                \
  /* SPECIAL_MODE: single-line only; its commands have no string form. */                          \
  R(X, SPECIAL_MODE, 40, SET_SPECIAL_MODE, GET_SPECIAL_MODE, INTEGER, MAPPED, READ_WRITE,          \
    NOT_LISTED)                                                                                    \
  R(X, APD_TEMPERATURE, 41, NO_COMMAND, GET_APD_TEMPERATURE, INTEGER, MAPPED, READ, READ)          \
  R(X, TX_VOLTAGE, 42, NO_COMMAND, GET_TX_VOLTAGE, INTEGER, MAPPED, READ, READ)                    \
  /* WARNING_INFO: listed readable on the single-line model, but not in the */                     \
  /* option map and without a string form: read by its command code. */                            \
  R(X, WARNING_INFO, 43, NO_COMMAND, GET_WARNING_INFO, INTEGER, UNMAPPED, READ, NOT_LISTED)

// Every column of every row: X(name, value, set, get, kind, mapped, single,
// multi).
#define TAVI_LIDAR_OPTION_TABLE(X) TAVI_LIDAR_OPTION_ROWS(TAVI_LIDAR_OPTION_ALL_COLUMNS, X)
// The row selector of TAVI_LIDAR_OPTION_TABLE.
#define TAVI_LIDAR_OPTION_ALL_COLUMNS(X, name, value, set, get, kind, mapped, single, multi) \
  X(name, value, set, get, kind, mapped, single, multi)

// The MAPPED rows, every column: the options of the option map.
#define TAVI_LIDAR_OPTION_MAPPED_TABLE(X) \
  TAVI_LIDAR_OPTION_ROWS(TAVI_LIDAR_OPTION_MAPPED_COLUMNS, X)
// The row selector of TAVI_LIDAR_OPTION_MAPPED_TABLE.
#define TAVI_LIDAR_OPTION_MAPPED_COLUMNS(X, name, value, set, get, kind, mapped, single, multi) \
  TAVI_LIDAR_OPTION_IF_##mapped(X(name, value, set, get, kind, mapped, single, multi))
// A MAPPED row passes a selector that keeps the option map's rows.
#define TAVI_LIDAR_OPTION_IF_MAPPED(row) row
// An UNMAPPED row does not.
#define TAVI_LIDAR_OPTION_IF_UNMAPPED(row)
