#pragma once
// How a transfer checks its peer: against the system's certificate store plus the build's extra
// authority. How that is done depends on the TLS library under libcurl: OpenSSL on Linux
// (tls_trust_openssl.cpp), Schannel on Windows (tls_trust_win.cpp). For this folder only.

#include <string>

namespace tessaly {

// Sets up the libcurl easy handle `easy` (a CURL*) to verify the peer's certificate and name, trusting
// the system store and the authorities of the PEM file `*extraCaFile` ("" for none). `*extraCaFile`
// must outlive the transfers of the handle. Verification is never switched off.
void SetUpPeerVerification(void* easy, const std::string* extraCaFile);

}  // namespace tessaly
