#include "service/https_front.h"

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "service/service_api.h"

namespace tessaly::service {
namespace {

using Clock = std::chrono::steady_clock;

// When the request the current connection thread serves began (its header had been read).
thread_local Clock::time_point requestStart;

// The request target as the log shows it: printable ASCII only, cut at 200 characters.
std::string Loggable(const std::string& target) {
  std::string out;
  for (const char c : target.substr(0, 200)) {
    out.push_back(c >= 0x21 && c <= 0x7E ? c : '?');
  }
  if (target.size() > 200) {
    out += "...";
  }
  return out;
}

void LogRequest(const httplib::Request& request, const httplib::Response& response) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - requestStart).count();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // One fprintf per line, so that lines of concurrent requests do not interleave.
  std::fprintf(stderr, "%s %s %s %d %.0fms\n", stamp, Loggable(request.method).c_str(),
               Loggable(request.target.empty() ? request.path : request.target).c_str(), response.status, ms);
}

void Send(httplib::Response& response, const Answer& answer) {
  response.status = answer.status;
  response.set_content(answer.body, answer.contentType);
}

}  // namespace

struct HttpsFront::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
};

std::unique_ptr<HttpsFront> HttpsFront::Start(FaceService& service, const FrontOptions& options,
                                              std::string& error) {
  // TLS writes go through OpenSSL's plain write(): a client that hangs up mid-answer must make that
  // write fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->server = std::make_unique<httplib::SSLServer>(options.tls.serverCertificate.c_str(),
                                                      options.tls.serverKey.c_str());
  httplib::SSLServer& server = *impl->server;
  if (!server.is_valid()) {
    error = "cannot load the server certificate " + options.tls.serverCertificate.string();
    return nullptr;
  }
  const int threads = std::max(1, options.connectionThreads);
  // httplib's hook hands it a new queue, which it owns and deletes.
  server.new_task_queue = [threads] {
    return new httplib::ThreadPool(
        static_cast<std::size_t>(threads));  // NOLINT(cppcoreguidelines-owning-memory)
  };
  const std::size_t maxBody = service.Settings().maxBodyBytes;
  server.set_payload_max_length(maxBody);
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);
  server.set_keep_alive_timeout(5);
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (options.logRequests) {
    server.set_logger(LogRequest);
  }
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) {
      const std::string reason = response.status == 404 ? "no such path" : "the request cannot be served";
      response.set_content(ErrorAnswer(kErrorBadRequest, reason, 0), "application/json; charset=UTF-8");
    }
  });

  // Both calls share one path; the query tells them apart. The body is read here rather than by
  // httplib, which would parse (and cap at 8 KiB) any body labelled as a form.
  server.Post("/aidemo", [&service, maxBody](const httplib::Request& request, httplib::Response& response,
                                             const httplib::ContentReader& reader) {
    std::string body;
    bool tooLarge = false;
    const bool complete = reader([&](const char* data, std::size_t length) {
      if (length > maxBody - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (tooLarge || response.status == 413) {
      Send(response, service.TooLarge());
      return;
    }
    if (!complete) {
      Send(response, Answer{400, "application/json; charset=UTF-8",
                            ErrorAnswer(kErrorBadRequest, "the request body was cut short", 0)});
      return;
    }
    if (request.get_param_value("type") == "merge") {
      Send(response, service.Merge(body));
    } else {
      Send(response, service.FaceCheck(body));
    }
  });
  server.Get(R"(/.*)", [&service](const httplib::Request& request, httplib::Response& response) {
    if (std::optional<Bytes> sample = service.Sample(request.path)) {
      response.status = 200;
      response.set_content(std::string(AsView(*sample)), "image/png");
      return;
    }
    response.status = 404;
  });

  if (options.port == 0) {
    impl->port = server.bind_to_any_port(options.host);
  } else if (server.bind_to_port(options.host, options.port)) {
    impl->port = options.port;
  }
  if (impl->port <= 0) {
    error = "cannot listen at " + options.host + ":" + std::to_string(options.port);
    return nullptr;
  }
  service.SetOwnAddress(options.host, impl->port);
  impl->thread = std::thread([&server] { server.listen_after_bind(); });
  // Stopping works only once the server runs; a front that is handed out can always be stopped.
  while (!server.is_running() && impl->thread.joinable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<HttpsFront>(new HttpsFront(std::move(impl)));
}

HttpsFront::HttpsFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsFront::~HttpsFront() {
  impl_->server->stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

int HttpsFront::Port() const { return impl_->port; }

}  // namespace tessaly::service
