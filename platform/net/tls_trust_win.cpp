// Peer verification over Schannel. Without an extra authority Schannel checks the peer against the
// Windows certificate store itself. With one, libcurl verifies against exactly the authorities it is
// given (its CA file replaces the store rather than adding to it), so it is given the store's root
// authorities and the extra ones together.
#include <windows.h>
// wincrypt.h after windows.h
#include <wincrypt.h>

#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/net/tls_trust.h"

namespace tessaly {
namespace {

// Owns an open certificate store.
class CertificateStore {
 public:
  explicit CertificateStore(const wchar_t* name) : store_(CertOpenSystemStoreW(0, name)) {}
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;
  ~CertificateStore() {
    if (store_ != nullptr) {
      CertCloseStore(store_, 0);
    }
  }
  HCERTSTORE Get() const { return store_; }

 private:
  HCERTSTORE store_;
};

// The root authorities of the Windows certificate store as PEM, read once per process.
const std::string& SystemRootsPem() {
  static std::once_flag once;
  static std::string pem;
  std::call_once(once, [] {
    const CertificateStore roots(L"ROOT");
    if (roots.Get() == nullptr) {
      return;
    }
    const CERT_CONTEXT* certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(roots.Get(), certificate)) != nullptr) {
      DWORD size = 0;
      const DWORD flags = CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCR;
      if (CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded, flags, nullptr,
                               &size) == 0) {
        continue;
      }
      std::string block(size, '\0');
      if (CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded, flags, block.data(),
                               &size) != 0) {
        block.resize(size);
        pem += block;
      }
    }
  });
  return pem;
}

}  // namespace

void SetUpPeerVerification(void* easy, const std::string* extraCaFile) {
  CURL* handle = static_cast<CURL*>(easy);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // A revocation list that cannot be fetched does not refuse the peer, as browsers on Windows behave;
  // a certificate listed as revoked still does.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (extraCaFile == nullptr || extraCaFile->empty()) {
    return;
  }
  std::ifstream file(*extraCaFile, std::ios::binary);
  const std::string extra((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Without the file the store alone is trusted, as on Linux.
  std::string bundle = SystemRootsPem();
  bundle += '\n';
  bundle += extra;
  curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace tessaly
