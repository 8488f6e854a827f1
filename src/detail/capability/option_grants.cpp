/*
 * Builds the option access map of one model family by expanding the option table row by row and
 * keeping the column asked for; an option without access gets no entry at all.
 */
#include "detail/capability/option_grants.h"

#include <optional>

namespace tavi_lidar::detail {
namespace {

// The access columns of the option table as values; NOT_LISTED: no access.
namespace grants {
using enum LidarOptionPermission;
// Left empty, and declared beside the permission enumerators so that grants:: resolves either kind
// of table cell.
constexpr std::optional<LidarOptionPermission> NOT_LISTED;
}  // namespace grants

void grant(std::unordered_map<LidarOption, LidarOptionPermission>& options, LidarOption option,
           std::optional<LidarOptionPermission> permission) {
  // emplace keeps the first entry should an option occur twice.
  if (permission) {
    options.emplace(option, *permission);
  }
}

}  // namespace

std::unordered_map<LidarOption, LidarOptionPermission> optionGrants(ModelColumn column) {
  std::unordered_map<LidarOption, LidarOptionPermission> options;
#define TAVI_LIDAR_GRANT_OPTION(name, value, set, get, kind, mapped, single, multi)               \
  grant(options, LidarOption::name,                                                               \
        column == ModelColumn::kSingleLine ? std::optional<LidarOptionPermission>(grants::single) \
                                           : std::optional<LidarOptionPermission>(grants::multi));
  TAVI_LIDAR_OPTION_TABLE(TAVI_LIDAR_GRANT_OPTION)
#undef TAVI_LIDAR_GRANT_OPTION
  return options;
}

}  // namespace tavi_lidar::detail
