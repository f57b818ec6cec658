/*
 * Finds the live child processes of a given parent whose command name equals comm, by reading the
 * stat file of each /proc entry. A zombie child is left out.
 */
#include "support/processes.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace remote_desktop_core::test {

std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::stringstream text;
        text << in.rdbuf();
        const auto stat = text.str();
        // The last ')' is searched for, because the command name between the brackets may itself
        // contain ')' or spaces.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        // An entry whose stat text is empty or has no bracketed name is skipped.
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        // State and parent pid are the first two fields after the ") " that follows the name.
        rest >> state >> ppid;
        // A zombie has ended already.
        if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == comm) {
            // The pid is taken from the /proc entry's directory name.
            found.push_back(std::stoi(entry.path().filename()));
        }
    }
    return found;
}

}  // namespace remote_desktop_core::test
