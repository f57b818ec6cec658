/*
 * Creates a unique directory with mkdtemp under TMPDIR, or /tmp when TMPDIR is unset or empty, and
 * deletes it recursively on destruction. Copying is disabled, so only one owner removes the
 * directory.
 */
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace remote_desktop_core::test {

// A fresh directory under TMPDIR, removed with its contents on destruction.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/rd-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in place in the string's own buffer, so pattern holds the
        // real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // Owner permissions come back on the top directory first, so a test that made it
        // unreadable does not stop remove_all. Errors go to ec, so the destructor never throws.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace remote_desktop_core::test
