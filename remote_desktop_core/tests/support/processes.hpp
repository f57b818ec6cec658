#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace remote_desktop_core::test {

// Live children of `parent` whose command name (at most 15 bytes) is `comm`.
std::vector<pid_t> children_named(pid_t parent, const std::string& comm);

}  // namespace remote_desktop_core::test
