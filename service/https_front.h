#pragma once
// The service's HTTPS front (cpp-httplib over OpenSSL): routes the two calls and the sample pictures to
// a FaceService, caps request bodies, and logs one line per request to standard error (method, target,
// status, milliseconds; never a body).

#include <memory>
#include <string>

#include "service/face_service.h"
#include "service/tls_identity.h"

namespace tessaly::service {

struct FrontOptions {
  std::string host = "127.0.0.1";
  // 0: any free port (see HttpsFront::Port).
  int port = 8443;
  // Connections served at once; further ones wait for a free thread.
  int connectionThreads = 16;
  TlsFiles tls;
  // false: no request lines are logged (tests and benchmarks).
  bool logRequests = true;
};

class HttpsFront {
 public:
  // Binds and starts serving on a thread of its own; SIGPIPE is ignored from then on. Null, with
  // `error` set, when the certificate cannot be loaded or the address cannot be bound.
  static std::unique_ptr<HttpsFront> Start(FaceService& service, const FrontOptions& options,
                                           std::string& error);

  HttpsFront(const HttpsFront&) = delete;
  HttpsFront& operator=(const HttpsFront&) = delete;
  // Stops serving and waits for the connections in progress.
  ~HttpsFront();

  // The port it listens on.
  int Port() const;

 private:
  struct Impl;
  explicit HttpsFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::service
