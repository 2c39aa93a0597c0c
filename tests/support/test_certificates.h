#pragma once
// A test certificate authority and server certificates, generated once per test process with OpenSSL
// (P-256 keys, so generation costs next to nothing).

#include <string>

namespace tessaly::testing {

// A certificate and its private key, both PEM.
struct CertificateAndKey {
  std::string certificatePem;
  std::string keyPem;
};

struct TestPki {
  // The test certificate authority, as PEM and as a file that lives until the process ends.
  std::string authorityPem;
  std::string authorityFile;
  // Issued by the test authority for 127.0.0.1 and localhost.
  CertificateAndKey trusted;
  // Issued by the test authority for another host name only.
  CertificateAndKey wrongName;
  // For 127.0.0.1 and localhost, but issued by an authority nobody trusts.
  CertificateAndKey untrusted;
};

// The process's test certificates, made on first use.
const TestPki& Pki();

}  // namespace tessaly::testing
