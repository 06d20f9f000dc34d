/*
 * Runs a small HTTPS server on one background thread, with one coroutine that accepts connections
 * and one more per connection that reads requests and writes replies in turn. A request is
 * recorded first, then a reply is chosen for its path, then that reply's delay, gate and closing
 * options are played out. Test threads and the server thread share the scripts, routes, records
 * and counters in Impl under a single mutex, which is not held across a co_await. Stopping halts
 * the io_context and joins the thread, which has to happen before Impl is destroyed.
 */
#include "fake_https_server.h"

#include "utils/ascii.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "runtime/http_client.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, which is why the awaits below unpack a pair and test the first part.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Without a '?' find() gives npos and substr() keeps the whole target; "/a?x=1" gives "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [key, value] : headers) count += ascii_iequals(key, name) ? 1 : 0;
  return count;
}

void Gate::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
}

bool Gate::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

FakeReply FakeReply::json_body(int status, const json& body) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = body.dump();
  return reply;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

struct FakeHttpsServer::Impl {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::string, Route> routes;
  std::map<std::string, std::deque<FakeReply>> scripts;
  std::vector<RecordedRequest> records;
  int connections = 0;
  int failed_handshakes = 0;
  int in_flight = 0;
  int max_in_flight = 0;
  bool stopping = false;

  // Picks the reply by path without the query: the front of the script queue if there is one, then
  // the route, then a 404. Taking the front off the queue is what makes a scripted reply serve
  // once. An emptied queue stays in the map, hence the check for empty().
  FakeReply choose(const RecordedRequest& request) {
    Route answer;
    {
      std::lock_guard lock(mutex);
      auto scripted = scripts.find(request.path());
      if (scripted != scripts.end() && !scripted->second.empty()) {
        FakeReply reply = std::move(scripted->second.front());
        scripted->second.pop_front();
        return reply;
      }
      auto found = routes.find(request.path());
      if (found != routes.end()) answer = found->second;
    }
    // The route was copied and runs after the lock is released, so it may call locking methods
    // such as requests(); the mutex cannot be taken twice by one thread.
    if (answer) return answer(request);
    return FakeReply::text(404, "no route");
  }

  // Waits until `gate` opens or the server stops; false when it stopped.
  awaitable<bool> wait_for(const std::shared_ptr<Gate>& gate) {
    // A Gate has no way to wake a coroutine, so its flag is polled every 2 ms. Awaiting the timer
    // between polls leaves the single server thread free for other connections.
    asio::steady_timer timer(io);
    while (!gate->released()) {
      {
        std::lock_guard lock(mutex);
        if (stopping) co_return false;
      }
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(kNoThrow);
    }
    co_return true;
  }

  // Builds the status line and headers up to the blank line. A Content-Length given in the reply
  // wins, even if it differs from the body's size, so a test can announce a wrong length.
  static std::string head_of(const FakeReply& reply, bool closing) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       reply.reason.value_or(std::string(http_reason_phrase(reply.status))) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      has_length = has_length || ascii_iequals(name, "Content-Length");
      head += name + ": " + value + "\r\n";
    }
    if (!has_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (closing) head += "Connection: close\r\n";
    return head + "\r\n";
  }

  void finish_waiting() {
    std::lock_guard lock(mutex);
    --in_flight;
  }

  // Serves one connection from handshake to close, one request at a time. `connection` is the
  // number stored with each request, so tests can tell whether a client reused its connection.
  awaitable<void> serve(tcp::socket socket, int connection) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (handshake_error) {
      std::lock_guard lock(mutex);
      ++failed_handshakes;
      co_return;
    }
    // Lives outside the loop because a read may fetch bytes of the next request too; they must
    // still be there for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit for request bodies, 1 MB, to 64 MiB, so that large uploads
      // are recorded instead of ending the connection.
      parser.body_limit(64 * 1024 * 1024);
      auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      // A client closing its idle connection also ends up here, so this is the normal way out of
      // the loop.
      if (read_error) break;
      auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
      request.body = message.body();
      request.connection = connection;
      const bool client_keeps = message.keep_alive();
      {
        std::lock_guard lock(mutex);
        records.push_back(request);
        // Counted under the same lock as the record: with two requests waiting, a third makes
        // in_flight 3 and lifts the maximum to 3.
        max_in_flight = std::max(max_in_flight, ++in_flight);
      }
      // Wakes wait_for_requests() before the reply is chosen, so a test can see a request arrive
      // while its reply is still held back.
      arrived.notify_all();

      FakeReply reply = choose(request);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(kNoThrow);
      }
      if (reply.hold && !co_await wait_for(reply.hold)) {
        // This way out skips the common call below, so the count has to be lowered here as well.
        finish_waiting();
        break;
      }
      // Counted as answered before the first byte goes out, so that a client
      // reacting to the reply never sees two requests in flight.
      finish_waiting();
      if (reply.close_without_reply) break;
      const bool closing = reply.close_after || !client_keeps;
      // Raw bytes go out without a head or any added length, so they must carry their own framing
      // if the connection is to be used again. `stall_body` has no effect on them.
      if (reply.raw) {
        auto [error, n] = co_await asio::async_write(stream, asio::buffer(*reply.raw), kNoThrow);
        if (error || closing) break;
        continue;
      }
      std::string bytes = head_of(reply, closing);
      // The head announces the full length even when only half is sent: with an 11-byte body the
      // client gets 5 bytes, then waits for the other 6 until the gate opens.
      const std::size_t first_part = reply.stall_body ? reply.body.size() / 2 : reply.body.size();
      bytes += reply.body.substr(0, first_part);
      auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(bytes), kNoThrow);
      if (write_error) break;
      if (reply.stall_body) {
        if (!co_await wait_for(reply.stall_body)) break;
        const std::string rest = reply.body.substr(first_part);
        auto [rest_error, n] = co_await asio::async_write(stream, asio::buffer(rest), kNoThrow);
        if (rest_error) break;
      }
      if (closing) break;
    }
    beast::error_code ignored;
    // Closes at the TCP level without a TLS close_notify, so the client sees the stream end
    // abruptly. Errors are ignored because the peer may already be gone.
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream.next_layer().close(ignored);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
      // Any accept error ends the loop; from then on no new connection is served.
      if (error) co_return;
      // Replies go out at once rather than after the client's delayed ACK.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      int id;
      {
        std::lock_guard lock(mutex);
        id = ++connections;
      }
      // Each connection gets its own coroutine, so a held or stalled reply does not keep others
      // from being accepted or answered.
      asio::co_spawn(io, serve(std::move(socket), id), asio::detached);
    }
  }
};

FakeHttpsServer::FakeHttpsServer(std::shared_ptr<TestCa> ca)
    : ca_(ca ? std::move(ca) : std::make_shared<TestCa>()), impl_(std::make_unique<Impl>()) {
  auto& tls = impl_->tls;
  tls.use_certificate_chain(asio::buffer(ca_->server_cert_pem()));
  tls.use_private_key(asio::buffer(ca_->server_key_pem()), asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Port 0 lets the system choose a free port, so the number is known only after bind().
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The thread uses Impl through a plain pointer, so it has to be joined before `impl_` goes;
// destroying a joinable std::thread would also terminate the process.
FakeHttpsServer::~FakeHttpsServer() { stop(); }

void FakeHttpsServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->io.stop();
  // After the first join the thread is no longer joinable, which makes a second call harmless.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeHttpsServer::stop_at_exit() {
  // Handlers run in the reverse order of their registration, and OpenSSL
  // registered its clean-up when this server's TLS context was made.
  static std::mutex mutex;
  // Allocated and not freed, so the list still exists when the exit handler walks it. It holds
  // plain pointers that are not taken out again: a registered server must live until exit.
  static std::vector<FakeHttpsServer*>* servers = nullptr;
  std::lock_guard lock(mutex);
  if (!servers) {
    servers = new std::vector<FakeHttpsServer*>;
    std::atexit([] {
      std::lock_guard lock(mutex);
      for (FakeHttpsServer* server : *servers) server->stop();
    });
  }
  servers->push_back(this);
}

std::string FakeHttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeHttpsServer::route(const std::string& path, Route answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(answer);
}

void FakeHttpsServer::script(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[path].push_back(std::move(reply));
}

void FakeHttpsServer::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
  impl_->records.clear();
  impl_->failed_handshakes = 0;
  // Restarts from the requests still waiting, not from zero, since they are in flight in the new
  // period too.
  impl_->max_in_flight = impl_->in_flight;
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<RecordedRequest> FakeHttpsServer::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving entries out of it leaves the server's records intact.
  for (auto& request : requests()) {
    if (request.path() == path) out.push_back(std::move(request));
  }
  return out;
}

bool FakeHttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting as well, so requests that came in earlier count.
  // Records dropped by reset() do not.
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->records.size() >= count; });
}

int FakeHttpsServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

int FakeHttpsServer::handshakes_failed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failed_handshakes;
}

int FakeHttpsServer::max_requests_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->max_in_flight;
}
