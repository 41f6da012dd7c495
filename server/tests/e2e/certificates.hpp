#pragma once
// Certificates made in the test: a certificate authority of the test's own and server
// certificates it signs for 127.0.0.1, written as PEM files for the server to load.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace ostrivo::e2e {

struct CertificateOptions {
    std::string common_name = "relay.test";
    long serial = 1;
    // Validity, from now: an expired certificate has both in the past.
    std::chrono::seconds not_before = -std::chrono::hours(1);
    std::chrono::seconds not_after = std::chrono::hours(24);
};

struct CertificateFiles {
    std::filesystem::path certificate;  // the server's certificate, then the authority's
    std::filesystem::path key;
};

class TestAuthority {
public:
    TestAuthority();
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // The authority's certificate, for clients to trust.
    const std::string& pem() const;
    // A certificate for 127.0.0.1 and a fresh key, written to `dir` as `name`.crt and `name`.key.
    CertificateFiles issue(const std::filesystem::path& dir, const std::string& name,
                           const CertificateOptions& options = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrivo::e2e
