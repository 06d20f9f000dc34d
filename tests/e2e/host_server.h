// The page test host's HTTP server on 127.0.0.1: the embedded page (with the
// shell bridge script put in front of the page's own scripts), the
// local-image protocol, command calls over a WebSocket (or POST), events on
// that WebSocket in order with the replies (or as server-sent events), and
// the test controls. Runs on one io_context thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "config/embedded_assets.h"
#include "fake_platform.h"
#include "runtime/executors.h"

struct HostOptions {
  unsigned short port = 0;  // 0: any free port
  const EmbeddedAssetTable* table = nullptr;
  std::string policy;        // the window's security policy
  std::string shell_script;  // the bridge installed as window.__SHELL__
  std::optional<std::string> default_folder;
  // More test controls under /__host/control/: given the verb ("GET", "POST"),
  // the route after "/__host/control/" and the JSON body, answers a JSON value,
  // or nullopt for no such control. Called on the io thread.
  std::function<std::optional<json>(std::string_view verb, std::string_view control, const json& body)> extra_controls;
};

class HostServer {
 public:
  HostServer(asio::io_context& io, HostOptions options);
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  unsigned short port() const { return port_; }
  // Starts accepting; the io_context's thread serves everything.
  void start();
  // Sends {"event", "payload"} to every connected page, in call order, and on
  // a command socket in order with the replies that follow it. Callable from
  // any thread.
  void broadcast(std::string_view event, const json& payload);

  FakeDialogs& dialogs() { return dialogs_; }
  RecordingOpener& opener() { return opener_; }

  struct Subscriber;
  struct InvokeSocket;

 private:
  awaitable<void> accept_loop();
  awaitable<void> session(asio::ip::tcp::socket socket);
  awaitable<void> serve_invoke_socket(std::shared_ptr<InvokeSocket> socket);
  awaitable<void> answer_on_socket(std::shared_ptr<InvokeSocket> socket, json id, std::string name,
                                   json arguments, std::vector<RepeatedMember> repeated,
                                   std::optional<std::string> refusal = std::nullopt);
  // Queues a frame for the socket and starts its writer if none runs.
  void send_on_socket(const std::shared_ptr<InvokeSocket>& socket, std::string frame);
  // Starts the socket's one writer, unless it runs or has nothing to send.
  void start_writer(const std::shared_ptr<InvokeSocket>& socket);
  awaitable<void> drain_socket(std::shared_ptr<InvokeSocket> socket);

  asio::io_context& io_;
  HostOptions options_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::string origin_;
  FakeDialogs dialogs_;
  RecordingOpener opener_;
  InvocationLog invocations_;
  std::set<std::shared_ptr<Subscriber>> subscribers_;      // io thread only
  std::set<std::shared_ptr<InvokeSocket>> invoke_sockets_;  // io thread only
  std::string injected_inline_script_;                      // io thread only
};
