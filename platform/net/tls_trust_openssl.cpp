// Peer verification over OpenSSL: libcurl fills the store from the system's, the extra authorities are
// added to it as each connection's TLS context is made.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/net/tls_trust.h"

namespace tessaly {
namespace {

// Adds the extra certificate authorities to the verification store libcurl has filled from the system
// store. A file that cannot be read adds nothing; verification stays on either way.
CURLcode AddExtraAuthorities(CURL* /*handle*/, void* sslContext, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  if (file == nullptr || file->empty()) {
    return CURLE_OK;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) {
    ERR_clear_error();
  }
  return CURLE_OK;
}

}  // namespace

void SetUpPeerVerification(void* easy, const std::string* extraCaFile) {
  CURL* handle = static_cast<CURL*>(easy);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Where the system store is also a hashed directory, certificates are looked up there one by one
  // as a chain needs them; the bundle file would be parsed whole for every request.
  char* systemDirectory = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &systemDirectory) == CURLE_OK &&
      systemDirectory != nullptr && *systemDirectory != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  }
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &AddExtraAuthorities);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(extraCaFile));
}

}  // namespace tessaly
