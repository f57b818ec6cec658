/*
 * Builds the test CA and server certificate by running the openssl program three times. The first
 * run makes a self-signed CA, the second a server key with a signing request, and the third signs
 * that request with the CA, using the extensions file written beforehand. Any failing command
 * throws, and every file lives in the object's temporary directory.
 */
#include "support/test_certificates.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace remote_desktop_core::test {
namespace {

void run(const std::string& command) {
    // Output is discarded. Any nonzero status from std::system, including a missing shell or
    // openssl, becomes an exception naming the command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TestCertificates::TestCertificates(std::vector<std::string> names) {
    const auto& d = dir_.path();
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
    {
        // The inner scope closes the stream, so the file is complete before openssl reads it.
        std::ofstream ext(d / "server.ext");
        ext << "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName="
            << san << "\n";
    }
    // -nodes leaves the keys unencrypted, so openssl asks for no passphrase.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + key + " -keyout " + quoted(d / "ca.key") + " -out " + quoted(ca_file()) +
        " -days 2 -subj '/CN=remote desktop test CA'" +
        " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    run("openssl req " + key + " -keyout " + quoted(key_file()) + " -out " + quoted(d / "server.csr") +
        " -subj '/CN=remote desktop test server'");
    run("openssl x509 -req -in " + quoted(d / "server.csr") + " -CA " + quoted(ca_file()) + " -CAkey " +
        quoted(d / "ca.key") + " -CAcreateserial -days 2 -extfile " + quoted(d / "server.ext") + " -out " +
        quoted(cert_file()));
}

}  // namespace remote_desktop_core::test
