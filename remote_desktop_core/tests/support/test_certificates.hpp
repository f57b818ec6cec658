#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace remote_desktop_core::test {

// A throw-away certificate authority and a server certificate signed by it,
// made with the openssl program in a temporary directory.
class TestCertificates {
public:
    // Names in openssl's subjectAltName form ("DNS:localhost", "IP:127.0.0.1").
    explicit TestCertificates(std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"});

    std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
    std::filesystem::path cert_file() const { return dir_.path() / "server.pem"; }
    std::filesystem::path key_file() const { return dir_.path() / "server.key"; }

private:
    TempDir dir_;
};

}  // namespace remote_desktop_core::test
