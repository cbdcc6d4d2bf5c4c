#pragma once
// The directory a restore keeps its private copies and evidence in,
// <migrations>/<operation_id>. Before a claim exists it may hold only what
// an interrupted earlier run of the same operation copied there.

#include "common/result.h"

#include <string>

namespace zandrel::restore {

// Creates the directory when absent; otherwise every entry must be one of
// the files a run writes before its claim (their partial names included).
Status prepare_operation_dir(const std::string& path);

}  // namespace zandrel::restore
