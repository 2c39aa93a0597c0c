#pragma once
// The service's own certificate authority and its server certificate, kept in a state folder.
//
// The authority may only vouch for loopback names (a name constraint: localhost, 127.0.0.0/8, ::1), so
// a client that trusts it for this service trusts it for nothing else, even if its key were stolen.
// Key files are readable by their owner only.

#include <filesystem>
#include <optional>
#include <string>

namespace tessaly::service {

struct TlsFiles {
  std::filesystem::path authorityCertificate;  // ca.pem: what clients trust
  std::filesystem::path authorityKey;          // ca.key
  std::filesystem::path serverCertificate;     // server.pem: for localhost, 127.0.0.1 and ::1
  std::filesystem::path serverKey;             // server.key
};

// The folder the service keeps its state in: $XDG_STATE_HOME/tessaly/service, or
// $HOME/.local/state/tessaly/service when XDG_STATE_HOME is unset or not absolute. Empty when neither
// variable gives an absolute path.
std::filesystem::path DefaultStateDir();

// Makes sure `stateDir` holds a valid authority and a server certificate it signed: each is made anew
// when missing, unreadable, not matching its key, or expiring within a day (a new authority also
// brings a new server certificate). `extraHost` (an IP address or name on loopback the service
// listens at) is added to the server certificate's names when it is not one of the usual three. No
// value, with `error` set, when the folder or a file cannot be written.
std::optional<TlsFiles> EnsureTlsIdentity(const std::filesystem::path& stateDir, const std::string& extraHost,
                                          std::string& error);

}  // namespace tessaly::service
