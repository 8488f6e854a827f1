#pragma once

// The access a model family grants to each option, from the columns of the
// option table (tavi_lidar/option_table.h).

#include <tavi_lidar/types.h>

#include <unordered_map>

namespace tavi_lidar::detail {

enum class ModelColumn { kSingleLine, kMultiLine };

// The options the column lists, with their access.
std::unordered_map<LidarOption, LidarOptionPermission> optionGrants(ModelColumn column);

}  // namespace tavi_lidar::detail
