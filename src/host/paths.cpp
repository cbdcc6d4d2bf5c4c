/*
 * Returns the expected SHA-256 digests of the runtime files, taken from the build settings, as
 * string views.
 */
#include "host/paths.h"

#include "host/build_settings.h"

namespace zandrel::host {

std::string_view runtime_criu_sha256() { return kBuildRuntimeCriuSha256; }
std::string_view runtime_wrapper_sha256() { return kBuildRuntimeWrapperSha256; }
std::string_view runtime_kit_criu_sha256() { return kBuildRuntimeKitCriuSha256; }

}  // namespace zandrel::host
