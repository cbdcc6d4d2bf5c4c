/*
 * Exposes three text constants, each supplied at build time by a preprocessor macro, as string
 * views.
 */
#include "common/host.h"

namespace zandrel::host {

std::string_view runtime_criu_sha256() { return ZANDREL_RUNTIME_CRIU_SHA256; }
std::string_view runtime_wrapper_sha256() { return ZANDREL_RUNTIME_WRAPPER_SHA256; }
std::string_view runtime_kit_criu_sha256() { return ZANDREL_RUNTIME_KIT_CRIU_SHA256; }

}  // namespace zandrel::host
