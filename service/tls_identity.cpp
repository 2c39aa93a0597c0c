/*
 * Loads a certificate authority and a server certificate from a state folder, and makes and writes
 * anew whichever fails its checks. EnsureTlsIdentity drives this, authority first, because the
 * authority signs the server certificate. Files are read into owning OpenSSL handles, where null
 * stands for missing or unreadable, and are written back as PEM text. A certificate is built in a
 * fixed order: names, dates and public key, then extensions, then the signature, which covers
 * everything set before it.
 */
#include "service/tls_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace tessaly::service {
namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionFree>;

// A new authority means that clients must trust a new ca.pem, while a server certificate can be
// replaced under the same authority.
constexpr long kAuthorityDays = 3650;
constexpr long kServerDays = 397;
// A certificate that expires sooner than this is made anew.
constexpr long kRenewBeforeSeconds = 24L * 60 * 60;

// Closes a file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int Get() const { return fd_; }
  // Closes now; false when closing reports an error (data not written).
  bool Close() {
    // fd_ is cleared before the result is known, so the destructor can't close the same number
    // again after it may have been given to another file.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Null both when the file can't be opened and when it holds no PEM certificate. OpenSSL queues
// errors per thread, so the queue is emptied here to keep an expected miss from showing up as the
// failure of a later call.
Certificate ReadCertificate(const std::filesystem::path& path) {
  const Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return certificate;
}

Key ReadKey(const std::filesystem::path& path) {
  const Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

// Writes `text` to `path` through a temporary file in the same folder, with `mode` set before any
// byte is written, then renames it into place.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& text, mode_t mode,
                         std::string& error) {
  const std::filesystem::path temporary = path.string() + ".new";
  ::unlink(temporary.c_str());
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // open takes the umask off the mode, so fchmod sets it exactly: 0644 under umask 077 would
  // otherwise become 0600.
  if (fd.Get() < 0 || ::fchmod(fd.Get(), mode) != 0) {
    error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  // write may take only part of the text, so each round goes on from the first byte not yet
  // written.
  while (written < text.size()) {
    const ssize_t n = ::write(fd.Get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // The order matters: the bytes are synced and closing has reported no error before the rename,
  // so `path` names either the old file or the complete new one. The message is built before
  // unlink, which could change errno.
  if (::fsync(fd.Get()) != 0 || !fd.Close() || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path.string() + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// BIO_get_mem_data gives a pointer into the BIO's own buffer, so the text is copied out before the
// BIO is freed. Empty on failure.
std::string PemOf(X509* certificate) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    return {};
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// No cipher is passed, so the key is written unencrypted and the mode of its file is what keeps
// others from reading it.
std::string PemOf(EVP_PKEY* key) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Valid now and for at least another day.
bool Current(X509* certificate) {
  // X509_cmp_time gives 0 for a time it can't read, which fails both comparisons, so such a
  // certificate counts as not current. One that ends in 23 hours fails the second comparison; one
  // that ends in 25 hours passes.
  const time_t now = time(nullptr);
  time_t soon = now + kRenewBeforeSeconds;
  return X509_cmp_time(X509_get0_notBefore(certificate), const_cast<time_t*>(&now)) < 0 &&
         X509_cmp_time(X509_get0_notAfter(certificate), &soon) > 0;
}

// `value` is in OpenSSL's configuration syntax. The context supplies the certificates that "hash"
// and "keyid:always" are worked out from, so the subject's public key must be set already and the
// issuer must already carry its key identifier. X509_add_ext stores a copy, so the local extension
// is still freed here.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// A new certificate for `publicKey` named `commonName`, valid for `days`, without extensions yet.
Certificate NewCertificate(EVP_PKEY* publicKey, const char* commonName, long days, X509* issuer) {
  Certificate certificate(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) {
    return nullptr;
  }
  // Serials are random, so no counter has to be kept between starts.
  std::vector<unsigned char> serial(16);
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return nullptr;
  }
  serial[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool serialSet =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  if (!serialSet) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tessaly"),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                                 -1, -1, 0) != 1) {
    return nullptr;
  }
  // With no issuer the certificate names itself, which works only because its subject was filled
  // in above. Validity starts an hour back, so a client whose clock is a little behind still
  // accepts it: made at 12:00, it is valid from 11:00.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 24 * 60 * 60) == nullptr ||
      X509_set_pubkey(certificate.get(), publicKey) != 1) {
    return nullptr;
  }
  return certificate;
}

struct Authority {
  Certificate certificate;
  Key key;
};

// Self-signed, so the certificate is also passed as its own issuer. pathlen:0 lets it sign server
// certificates but no further authorities below it. X509_sign returns the signature's length,
// hence the test for zero or less.
std::optional<Authority> MakeAuthority() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) {
    return std::nullopt;
  }
  Certificate certificate =
      NewCertificate(key.get(), "Tessaly local face-merge service authority", kAuthorityDays, nullptr);
  if (!certificate ||
      !AddExtension(certificate.get(), certificate.get(), NID_basic_constraints,
                    "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(certificate.get(), certificate.get(), NID_name_constraints,
                    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
                    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff") ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
    return std::nullopt;
  }
  return Authority{std::move(certificate), std::move(key)};
}

bool IsIpAddress(const std::string& host) {
  in6_addr buffer{};
  return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

// A host app.localhost appends ",DNS:app.localhost"; an IP address gets the IP: prefix instead.
// Commas separate entries in this syntax, so a host holding one, or white space, is left out
// rather than read as further entries.
std::string SubjectNames(const std::string& extraHost) {
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  // The any-address a service in a container listens at is no name a client connects to.
  const bool anyAddress = extraHost == "0.0.0.0" || extraHost == "::";
  if (!extraHost.empty() && !anyAddress && extraHost != "localhost" && extraHost != "127.0.0.1" &&
      extraHost != "::1" && extraHost.find_first_of(", \t\r\n") == std::string::npos) {
    names += (IsIpAddress(extraHost) ? ",IP:" : ",DNS:") + extraHost;
  }
  return names;
}

// The issuer name and key identifier come from the authority's certificate and the signature from
// its key, so the two must belong together. The result reuses Authority as a plain pair of
// certificate and key.
std::optional<Authority> MakeServer(const Authority& authority, const std::string& extraHost) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) {
    return std::nullopt;
  }
  Certificate certificate = NewCertificate(key.get(), "localhost", kServerDays, authority.certificate.get());
  if (!certificate ||
      !AddExtension(certificate.get(), authority.certificate.get(), NID_basic_constraints,
                    "critical,CA:FALSE") ||
      !AddExtension(certificate.get(), authority.certificate.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(certificate.get(), authority.certificate.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(certificate.get(), authority.certificate.get(), NID_authority_key_identifier,
                    "keyid:always") ||
      !AddExtension(certificate.get(), authority.certificate.get(), NID_subject_alt_name,
                    SubjectNames(extraHost).c_str()) ||
      X509_sign(certificate.get(), authority.key.get(), EVP_sha256()) <= 0) {
    return std::nullopt;
  }
  return Authority{std::move(certificate), std::move(key)};
}

bool Covers(X509* certificate, const std::string& extraHost) {
  if (X509_check_host(certificate, "localhost", 0, 0, nullptr) != 1 ||
      X509_check_ip_asc(certificate, "127.0.0.1", 0) != 1) {
    return false;
  }
  // Equal texts mean that the host adds no name of its own, so the checks above are enough. Names
  // in the certificate beyond those asked for don't force a new one.
  if (SubjectNames(extraHost) == SubjectNames("")) {
    return true;
  }
  return IsIpAddress(extraHost) ? X509_check_ip_asc(certificate, extraHost.c_str(), 0) == 1
                                : X509_check_host(certificate, extraHost.c_str(), 0, 0, nullptr) == 1;
}

}  // namespace

std::filesystem::path DefaultStateDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    return std::filesystem::path(state) / "tessaly" / "service";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "state" / "tessaly" / "service";
  }
  return {};
}

std::optional<TlsFiles> EnsureTlsIdentity(const std::filesystem::path& stateDir, const std::string& extraHost,
                                          std::string& error) {
  std::error_code ec;
  // An existing folder is no error here, so the chmod also narrows one that was made with wider
  // access.
  std::filesystem::create_directories(stateDir, ec);
  if (ec || ::chmod(stateDir.c_str(), 0700) != 0) {
    error = "cannot make the state folder " + stateDir.string();
    return std::nullopt;
  }
  TlsFiles files{stateDir / "ca.pem", stateDir / "ca.key", stateDir / "server.pem", stateDir / "server.key"};

  Authority authority{ReadCertificate(files.authorityCertificate), ReadKey(files.authorityKey)};
  // The null tests come first because the later calls need both objects.
  const bool authorityGood = authority.certificate && authority.key && Current(authority.certificate.get()) &&
                             X509_check_private_key(authority.certificate.get(), authority.key.get()) == 1;
  ERR_clear_error();
  if (!authorityGood) {
    std::optional<Authority> made = MakeAuthority();
    if (!made) {
      ERR_clear_error();
      error = "cannot make a certificate authority";
      return std::nullopt;
    }
    authority = std::move(*made);
    // The key goes first: a certificate without its key is made anew at the next start anyway.
    if (!WriteFileAtomically(files.authorityKey, PemOf(authority.key.get()), 0600, error) ||
        !WriteFileAtomically(files.authorityCertificate, PemOf(authority.certificate.get()), 0644, error)) {
      return std::nullopt;
    }
  }

  const Certificate server = ReadCertificate(files.serverCertificate);
  const Key serverKey = ReadKey(files.serverKey);
  // authorityGood still holds the verdict on the files as they were read, so a server certificate
  // is dropped whenever the authority has just been replaced. X509_verify also catches one signed
  // by a different authority.
  const bool serverGood = authorityGood && server && serverKey && Current(server.get()) &&
                          X509_check_private_key(server.get(), serverKey.get()) == 1 &&
                          X509_verify(server.get(), authority.key.get()) == 1 &&
                          Covers(server.get(), extraHost);
  ERR_clear_error();
  if (!serverGood) {
    std::optional<Authority> made = MakeServer(authority, extraHost);
    if (!made) {
      ERR_clear_error();
      error = "cannot make the server certificate";
      return std::nullopt;
    }
    // If the process stops between these two writes, the next start finds the new key beside the
    // old certificate, X509_check_private_key fails, and both are made again.
    if (!WriteFileAtomically(files.serverKey, PemOf(made->key.get()), 0600, error) ||
        !WriteFileAtomically(files.serverCertificate, PemOf(made->certificate.get()), 0644, error)) {
      return std::nullopt;
    }
  }
  // Files left from an earlier start keep the modes they were made with unless someone changed them.
  ::chmod(files.authorityKey.c_str(), 0600);
  ::chmod(files.serverKey.c_str(), 0600);
  return files;
}

}  // namespace tessaly::service
