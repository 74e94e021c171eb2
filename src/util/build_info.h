#pragma once
// The version and commit stamped into the binary when it was built (cmake/build_info.cmake):
// `git describe --always --dirty` and the commit's hash, or what a packager set in MD_VERSION and
// MD_COMMIT; "unknown" when neither was available. Defined by the generated md_build_info
// library, which md_util links.

#include <string_view>

namespace md {

std::string_view BuildVersion();
std::string_view BuildCommit();

}  // namespace md
