/*
 * Serves the app's page over HTTP on the loopback address and stands in for the window around it:
 * commands, dialogs, opened URLs, local images and events. Each connection runs session(), which
 * reads a request, picks a route and writes a reply, unless the connection turns into an event
 * stream or the command WebSocket. Commands finish wherever they run and post their envelope back
 * to the io thread. broadcast() likewise posts events there and hands them to both kinds of
 * listener. The queues, flags and timers have no locks, so they rely on a single thread running
 * the io_context.
 */
#include "host_server.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "app/command_args.h"
#include "app/dispatcher.h"
#include "config/app_config.h"
#include "config/asset_serving.h"
#include "shell/bridge_protocol.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One open event stream. broadcast() appends frames and cancels `wake`, session() writes them out,
// and watch_for_close() sets `closed`. The timer serves as a condition variable: it is set to the
// far future, and cancelling it wakes the waiter.
struct HostServer::Subscriber {
  explicit Subscriber(asio::any_io_executor executor) : wake(executor) {}
  std::deque<std::string> queue;
  asio::steady_timer wake;
  bool closed = false;
};

// The page's command channel over one WebSocket: requests {"id", "command",
// "args"} in; replies {"id", "reply": envelope} and events {"event",
// "payload"} out, through one queue, so that an event sent before a command's
// reply reaches the page before it, as in the window's bridge. A browser
// keeps only six HTTP/1.1 connections to one host, so invoke over POST would
// cap the calls in flight at about five; here any number of calls share the
// one connection. Used on the io thread only.
struct HostServer::InvokeSocket {
  InvokeSocket(beast::tcp_stream stream, http::request<http::string_body> request)
      : ws(std::move(stream)), upgrade(std::move(request)) {}
  websocket::stream<beast::tcp_stream> ws;
  // Kept as a member because the handshake reads the request by reference and runs across a
  // suspension.
  http::request<http::string_body> upgrade;
  std::deque<std::string> outgoing;
  bool open = false;  // the handshake is done: frames may be written
  // True while a drain_socket() coroutine is scheduled or running, which limits the stream to one
  // write at a time.
  bool writing = false;
  // Set when reading ends or a write fails; frames sent after that are dropped.
  bool closed = false;
};

namespace {

constexpr std::string_view kImageRoute = "/__host/image";
constexpr std::string_view kInvokeRoute = "/__host/invoke/";

AssetResponse json_response(int status, const json& value) {
  AssetResponse response;
  response.status = status;
  std::string text = to_compact_text(value);
  // The length is taken here, before the text is moved into the body below.
  response.headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(text.size())},
                      {"Cache-Control", "no-store"}};
  response.body.push_back(BodyPart{std::move(text)});
  return response;
}

AssetResponse text_response(int status, std::string_view type, std::string text) {
  AssetResponse response;
  response.status = status;
  response.headers = {{"Content-Type", std::string(type)}, {"Content-Length", std::to_string(text.size())},
                      {"Cache-Control", "no-store"}};
  response.body.push_back(BodyPart{std::move(text)});
  return response;
}

// Content-Length has to change with the body, because on a kept-alive connection the client finds
// the end of the reply by it.
void replace_body(AssetResponse& response, std::string body) {
  for (auto& [name, value] : response.headers) {
    if (name == "Content-Length") value = std::to_string(body.size());
  }
  response.body.clear();
  response.body.push_back(BodyPart{std::move(body)});
}

// Ignores ASCII case on the text's side only, so the needle must be given in lower case: "<head"
// finds "<HEAD>".
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from = 0) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  // Written as a sum, because text.size() - needle.size() would wrap around for a text shorter
  // than the needle.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Puts the bridge script first in <head> (after the doctype, so that the
// page keeps its standards mode) and a test's inline script before </body>.
std::string inject_into_page(std::string html, const std::string& inline_script) {
  std::size_t insert_at = 0;
  // Tried in order of preference, and the first tag that has a closing '>' wins. "<!doctype
  // html><p>" has neither of the first two, so the script goes in at offset 15, right after the
  // doctype; with no match at all it goes to the very start.
  for (std::string_view tag : {"<head", "<html", "<!doctype"}) {
    std::size_t at = find_nocase(html, tag);
    if (at != std::string::npos) {
      std::size_t close = html.find('>', at);
      if (close != std::string::npos) {
        insert_at = close + 1;
        break;
      }
    }
  }
  html.insert(insert_at, "<script src=\"/__host/shell.js\"></script>");
  if (!inline_script.empty()) {
    std::string element = "<script>" + inline_script + "</script>";
    std::size_t body_end = std::string::npos;
    // Runs on to the last "</body", since an earlier one may be text inside a script. Without any,
    // the element is appended at the end.
    for (std::size_t at = find_nocase(html, "</body"); at != std::string::npos; at = find_nocase(html, "</body", at + 1)) {
      body_end = at;
    }
    html.insert(body_end == std::string::npos ? html.size() : body_end, element);
  }
  return html;
}

std::string head_text(const AssetResponse& response, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(response.reason()) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

awaitable<void> write_response(beast::tcp_stream& stream, std::shared_ptr<const AssetResponse> response,
                               bool keep_alive) {
  // The temporary head string lives until the whole co_await expression is finished, so the buffer
  // stays valid during the write.
  co_await asio::async_write(stream, asio::buffer(head_text(*response, keep_alive)), asio::use_awaitable);
  AssetBodyReader reader(response);
  // The body is passed on in pieces of at most 64 KiB, so a large one is not copied into memory as
  // a whole here.
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto got = reader.read(chunk.data(), chunk.size());
    // The status line and headers are already sent, so a read error can no longer become an error
    // status.
    if (!got) throw std::runtime_error(got.error());  // ends the connection mid-body
    if (*got == 0) break;
    co_await asio::async_write(stream, asio::buffer(chunk.data(), *got), asio::use_awaitable);
  }
}

// Carries one command's outcome back to the io thread as the bridge's
// envelope, {"ok": value} or {"err": text}, and wakes the waiting session.
struct PendingReply {
  explicit PendingReply(asio::any_io_executor executor) : wake(std::move(executor)) {
    // The timer is not meant to expire; the cancel in finish() is what wakes the waiter.
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;
  std::string envelope;
  bool done = false;
};

// May be called from the thread the command runs on. The envelope is turned into text there, and
// the PendingReply is changed only in the handler that finish() posts. Shared ownership keeps the
// PendingReply alive even if the waiting coroutine has gone.
class EnvelopeReply : public ReplySink {
 public:
  explicit EnvelopeReply(std::shared_ptr<PendingReply> pending) : pending_(std::move(pending)) {}
  void resolve(const json& value) override {
    json envelope = json::object();
    envelope["ok"] = value;
    finish(to_compact_text(envelope));
  }
  void reject(const std::string& error) override {
    json envelope = json::object();
    envelope["err"] = error;
    finish(to_compact_text(envelope));
  }

 private:
  void finish(std::string envelope) {
    // Posted rather than set directly, because the timer and the flag belong to the io thread and
    // are not guarded. `done` is set before the cancel so that the woken loop finds it true.
    asio::post(pending_->wake.get_executor(), [pending = pending_, envelope = std::move(envelope)]() mutable {
      pending->envelope = std::move(envelope);
      pending->done = true;
      pending->wake.cancel();
    });
  }
  std::shared_ptr<PendingReply> pending_;
};

// A command's arguments, whose fields the command's reader decides, alone
// (the HTTP route's body) and in a request of the command socket.
const JsonShape kArgumentsShape{{}, true};
const JsonShape kRequestShape{{{"id", {}}, {"command", {}}, {"args", kArgumentsShape}}, false};

// Runs a command and suspends until its envelope is there. An unknown command is rejected through
// the same reply object, so it arrives by the same route as a result and the wait below covers
// both.
awaitable<std::string> invoke_command(std::string name, json arguments,
                                      std::vector<RepeatedMember> repeated) {
  auto pending = std::make_shared<PendingReply>(co_await asio::this_coro::executor);
  auto reply = std::make_shared<EnvelopeReply>(pending);
  if (!dispatch_command(name, std::move(arguments), reply, std::move(repeated)))
    reply->reject(command_not_found_text(name));
  // The reply is posted to this (single) io thread, so it cannot land
  // between the check and the wait.
  while (!pending->done) {
    // A cancelled wait reports an error, which is the normal way to wake here; `done` decides
    // whether the loop ends.
    boost::system::error_code ignored;
    co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return std::move(pending->envelope);
}

// Marks the event stream closed once the peer hangs up.
awaitable<void> watch_for_close(tcp::socket& socket, std::shared_ptr<HostServer::Subscriber> subscriber) {
  // What the peer sends on the event stream is thrown away; the read is there to notice the end of
  // the connection, which would go unseen while there is nothing to write.
  char sink[256];
  boost::system::error_code error;
  while (!error) {
    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
  }
  subscriber->closed = true;
  subscriber->wake.cancel();
}

// An empty body counts as {} and a malformed one becomes null, so callers can tell them apart with
// is_object().
json body_json(const std::string& body) {
  if (body.empty()) return json::object();
  auto parsed = parse_json(body);
  return parsed ? parsed.value() : json();
}

}  // namespace

HostServer::HostServer(asio::io_context& io, HostOptions options)
    : io_(io), options_(std::move(options)), acceptor_(io), dialogs_(options_.default_folder) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
  acceptor_.open(endpoint.protocol());
  // Lets the host bind its port again soon after a run whose old connections are still in
  // TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Read back from the socket because port 0 makes the system choose one; origin_ needs the real
  // number. The calls above throw on failure, so a constructed server is listening.
  port_ = acceptor_.local_endpoint().port();
  origin_ = "http://127.0.0.1:" + std::to_string(port_);
}

// Connections are accepted once the io_context runs; until then they wait in the listen queue.
void HostServer::start() { asio::co_spawn(io_, accept_loop(), asio::detached); }

void HostServer::broadcast(std::string_view event, const json& payload) {
  json message = {{"event", std::string(event)}, {"payload", payload}};
  // The message is turned into text on the caller's thread and the subscriber sets are touched
  // only in the posted handler, so callers need not be on the io thread.
  asio::post(io_, [this, text = to_compact_text(message)] {
    // A blank line ends an event of the stream, as in data: {"event":"x","payload":1} followed by
    // two newlines. The WebSocket has message boundaries of its own and gets the bare text.
    const std::string frame = "data: " + text + "\n\n";
    for (const auto& subscriber : subscribers_) {
      subscriber->queue.push_back(frame);
      subscriber->wake.cancel();
    }
    for (const auto& socket : invoke_sockets_) send_on_socket(socket, text);
  });
}

void HostServer::send_on_socket(const std::shared_ptr<InvokeSocket>& socket, std::string frame) {
  if (socket->closed) return;
  socket->outgoing.push_back(std::move(frame));
  // Before the handshake is done the frame just waits in `outgoing`; serve_invoke_socket() starts
  // the writer once the socket opens.
  if (socket->open) start_writer(socket);
}

void HostServer::start_writer(const std::shared_ptr<InvokeSocket>& socket) {
  // Marked before the writer starts: co_spawn may run it later, and a second
  // writer meanwhile would put two writes on the stream at once.
  if (socket->writing || socket->outgoing.empty()) return;
  socket->writing = true;
  asio::co_spawn(io_, drain_socket(socket), asio::detached);
}

// Takes the shared pointer by value, which keeps the socket alive while a write is pending even
// after the reading side has finished.
awaitable<void> HostServer::drain_socket(std::shared_ptr<InvokeSocket> socket) {
  while (!socket->outgoing.empty() && !socket->closed) {
    // Moved into a local, as the buffer must stay put during the write while other coroutines
    // append to the queue.
    std::string frame = std::move(socket->outgoing.front());
    socket->outgoing.pop_front();
    boost::system::error_code error;
    co_await socket->ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
    if (error) socket->closed = true;
  }
  // Nothing suspends between the loop's last test and this line, so no frame can slip in unseen by
  // both this writer and start_writer().
  socket->writing = false;
}

awaitable<void> HostServer::accept_loop() {
  for (;;) {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    // Replies go out at once: without it a kept-alive connection waits for
    // the peer's delayed ACK (about 40 ms) on every call. The WebSocket runs
    // on this socket too.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Each connection gets its own coroutine, so a long command or an event stream does not keep
    // others from being accepted.
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

awaitable<void> HostServer::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may take in the first bytes of the next request, which
  // the next parser has to find here.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A parser handles a single message, hence a new one for each request.
      http::request_parser<http::string_body> parser;
      // Raises Beast's default body limit, so that a body over kPageMessageLimit can be read and
      // answered with the bridge's own error instead of a dropped connection.
      parser.body_limit(512ull * 1024 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      http::request<http::string_body> request = parser.release();
      const std::string target(request.target());
      // Without a '?' find() gives npos and substr() keeps the whole target;
      // "/__host/shell.js?v=1" becomes "/__host/shell.js".
      const std::string path = target.substr(0, target.find('?'));
      const bool get = request.method() == http::verb::get;
      const bool post = request.method() == http::verb::post;
      const bool keep_alive = request.keep_alive();

      if (get && path == "/__host/ws" && websocket::is_upgrade(request)) {
        // The connection now belongs to the command socket, which handles its own failures.
        auto socket = std::make_shared<InvokeSocket>(std::move(stream), std::move(request));
        // `stream` has been moved from, so this branch must return without reaching the shutdown
        // at the end.
        co_await serve_invoke_socket(socket);
        co_return;
      }

      if (get && path == "/__host/events") {
        // The connection stays open as the page's event stream.
        co_await asio::async_write(stream,
                                   asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                                            "Cache-Control: no-store\r\n\r\n: connected\n\n")),
                                   asio::use_awaitable);
        auto subscriber = std::make_shared<Subscriber>(io_.get_executor());
        subscribers_.insert(subscriber);
        // The watcher holds a reference to this coroutine's socket, which is why the code after
        // the loop waits for it to finish before returning.
        asio::co_spawn(io_, watch_for_close(stream.socket(), subscriber), asio::detached);
        boost::system::error_code error;
        while (!subscriber->closed && !error) {
          // Checks the queue again after each write, as broadcast() may have added frames while
          // the write was suspended.
          while (!subscriber->queue.empty() && !error) {
            std::string frame = std::move(subscriber->queue.front());
            subscriber->queue.pop_front();
            co_await asio::async_write(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
          }
          if (error || subscriber->closed) break;
          // There is no suspension between the empty queue seen above and the wait, so a broadcast
          // cannot cancel the timer in between and be missed.
          subscriber->wake.expires_at(asio::steady_timer::time_point::max());
          boost::system::error_code ignored;
          co_await subscriber->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        subscribers_.erase(subscriber);
        // Wait for the watcher to see the socket closed before it goes away.
        boost::system::error_code ignored;
        // Makes the watcher's pending read complete, which sets `closed` and ends the loop below.
        // If the peer hung up first, `closed` is already true and the loop is skipped.
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        while (!subscriber->closed) {
          subscriber->wake.expires_at(asio::steady_timer::time_point::max());
          co_await subscriber->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        co_return;
      }

      AssetResponse response;
      if (post && path.starts_with(kInvokeRoute)) {
        std::string name = percent_decode(path.substr(kInvokeRoute.size()));
        std::string envelope;
        std::vector<RepeatedMember> repeated;
        const bool too_large = request.body().size() > kPageMessageLimit;
        // An oversized body is not parsed at all; the empty object merely fills the result until
        // the size check below answers.
        auto arguments = too_large || request.body().empty()
                             ? Result<json>(json::object())
                             : parse_json(request.body(), kArgumentsShape, &repeated);
        if (too_large) {
          // The same limit and answer as the window's bridge.
          envelope = to_compact_text(json{{"err", invalid_args_text(name, "", kPageMessageTooLarge)}});
        } else if (!arguments) {
          json failure = json::object();
          failure["err"] = "invalid args: the body is not JSON (" + arguments.error() + ")";
          envelope = to_compact_text(failure);
        } else {
          // Logged before the command runs, so one that is still waiting shows up too; calls
          // refused above are not logged.
          invocations_.record(name, arguments.value());
          envelope = co_await invoke_command(name, std::move(arguments).value(), std::move(repeated));
        }
        // The status is 200 for failed commands as well; the page tells them apart by "ok" or
        // "err" in the envelope.
        response = text_response(200, "application/json", std::move(envelope));
      } else if (get && path == "/__host/shell.js") {
        response = text_response(200, "text/javascript; charset=utf-8", options_.shell_script);
      } else if (get && path.starts_with(kImageRoute)) {
        // Cut from `target`, not `path`, so that the query string reaches serve_local_image().
        AssetRequest image{target.substr(kImageRoute.size()), std::nullopt, origin_};
        if (auto range = request.find(http::field::range); range != request.end()) image.range = std::string(range->value());
        response = serve_local_image(image);
      } else if (post && path == "/__host/shell/open") {
        json body = body_json(request.body());
        std::string url = body.is_object() && body.contains("url") && body["url"].is_string() ? body["url"].get<std::string>() : "";
        // An accepted URL is recorded instead of opened; a refused one leaves no record and comes
        // back as an error.
        if (opener_accepts(url)) {
          opener_.open_url(url);
          response = json_response(200, {{"ok", nullptr}});
        } else {
          response = json_response(200, {{"err", "Not allowed to open url " + url}});
        }
      } else if (post && path.starts_with("/__host/dialog/")) {
        std::string kind = path.substr(std::string_view("/__host/dialog/").size());
        json body = body_json(request.body());
        // Stays null for a message, a cancelled dialog and an unknown kind, which then reply
        // {"ok": null}.
        json answer;
        if (kind == "message") {
          dialogs_.record({{"kind", "message"}, {"request", body}});
        } else if (kind == "confirm" || kind == "ask") {
          answer = dialogs_.next_confirm_answer();
          // Recorded here because next_confirm_answer() only takes the answer, while pick_folder()
          // and save_file() add their own log entries.
          dialogs_.record({{"kind", kind}, {"request", body}, {"answer", answer}});
        } else if (kind == "open") {
          auto folder = dialogs_.pick_folder(body.value("title", std::string()));
          answer = folder ? json(*folder) : json();
        } else if (kind == "save") {
          SaveFileRequest save;
          save.title = body.value("title", std::string());
          save.default_name = body.value("defaultPath", std::string());
          auto file = dialogs_.save_file(save);
          answer = file ? json(*file) : json();
        }
        response = json_response(200, {{"ok", answer}});
      } else if (path.starts_with("/__host/control/")) {
        std::string control = path.substr(std::string_view("/__host/control/").size());
        json body = body_json(request.body());
        json empty = json::object();
        // A body member of the wrong type is answered, not fatal to the host.
        try {
          // The host's own controls come first; extra_controls is asked only when none of them
          // matches both verb and name.
          if (post && control == "folder-answers") {
            dialogs_.queue_folder_answers(body);
            response = json_response(200, empty);
          } else if (post && control == "save-answers") {
            dialogs_.queue_save_answers(body);
            response = json_response(200, empty);
          } else if (post && control == "confirm-answers") {
            dialogs_.queue_confirm_answers(body);
            response = json_response(200, empty);
          } else if (post && control == "emit" && body.is_object() && body.contains("event") &&
                     body["event"].is_string()) {
            broadcast(body["event"].get<std::string>(), body.value("payload", json()));
            response = json_response(200, empty);
          } else if (post && control == "inline-script") {
            // Stays in force for each HTML page served until it is replaced or reset; a body
            // without a script clears it.
            injected_inline_script_ = body.is_object() ? body.value("script", std::string()) : std::string();
            response = json_response(200, empty);
          } else if (post && control == "reset") {
            // Clears what this server has recorded or queued; open event streams and command
            // sockets stay connected.
            dialogs_.reset();
            opener_.reset();
            invocations_.reset();
            injected_inline_script_.clear();
            response = json_response(200, empty);
          } else if (get && control == "opened-urls") {
            response = json_response(200, opener_.opened());
          } else if (get && control == "dialogs") {
            response = json_response(200, dialogs_.shown());
          } else if (get && control == "invocations") {
            response = json_response(200, invocations_.entries());
          } else if (auto answer =
                         options_.extra_controls
                             ? options_.extra_controls(std::string(request.method_string()), control, body)
                             : std::nullopt) {
            response = json_response(200, *answer);
          } else {
            response = json_response(404, {{"error", "no such control"}});
          }
        } catch (const json::exception&) {
          response = json_response(400, {{"error", "a member of the body has the wrong type"}});
        }
      } else if (get || request.method() == http::verb::head) {
        // HEAD takes the same path as GET, so its headers are worked out in the same way.
        response = serve_app(AssetRequest{target, std::nullopt, origin_}, *options_.table, options_.policy);
        if (response.header("Content-Type").value_or("").starts_with("text/html")) {
          // The injection needs the whole text, so an HTML body is read into memory here, while
          // other types are streamed by write_response().
          auto body = read_whole_body(response);
          if (body) replace_body(response, inject_into_page(std::move(body).value(), injected_inline_script_));
        }
        // Cleared only after the injection, so that Content-Length still gives the size a GET
        // would return.
        if (request.method() == http::verb::head) response.body.clear();
      } else {
        response = text_response(404, "text/plain", "Not found");
      }

      co_await write_response(stream, std::make_shared<const AssetResponse>(std::move(response)), keep_alive);
      // Otherwise the loop goes on to read the next request from the same connection.
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // The peer went away or sent something unreadable: drop the connection.
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

awaitable<void> HostServer::serve_invoke_socket(std::shared_ptr<InvokeSocket> socket) {
  boost::system::error_code error;
  // Beast wants the TCP stream's own timeout off once the WebSocket stream keeps time itself.
  beast::get_lowest_layer(socket->ws).expires_never();
  // The handshake gets 30 seconds; after that there is no idle limit and no keep-alive ping, so a
  // page may stay quiet for as long as it likes.
  socket->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  socket->ws.read_message_max(512ull * 1024 * 1024);
  // Events broadcast from now on are queued for this page, and written once
  // the handshake is done, before anything the page can see as open.
  invoke_sockets_.insert(socket);
  // Given the stored request because session() has already read it from the stream; waiting for
  // another one would not end the handshake.
  co_await socket->ws.async_accept(socket->upgrade, asio::redirect_error(asio::use_awaitable, error));
  if (!error) {
    // Set before start_writer() so that frames sent from now on start a writer themselves; the
    // call then flushes what queued up during the handshake.
    socket->open = true;
    start_writer(socket);
  }
  beast::flat_buffer buffer;
  while (!error) {
    co_await socket->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    const std::string text = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so without this the next message would start with the old
    // one.
    buffer.consume(buffer.size());
    if (text.size() > kPageMessageLimit) {
      // Answered from the envelope the host's script writes first, as the
      // window's bridge does: {"id":N,"command":"name","args":...}.
      auto head = parse_json(text.substr(0, text.find(",\"args\":")) + "}");
      if (head && head->is_object() && head->contains("id") && head->value("command", json()).is_string()) {
        const std::string name = (*head)["command"].get<std::string>();
        asio::co_spawn(io_,
                       answer_on_socket(socket, (*head)["id"], name, json(), {},
                                        invalid_args_text(name, "", kPageMessageTooLarge)),
                       asio::detached);
      }
      continue;
    }
    std::vector<RepeatedMember> repeated;
    auto message = parse_json(text, kRequestShape, &repeated);
    if (!message || !message.value().is_object() || !message.value().contains("id") ||
        !message.value().contains("command") || !message.value()["command"].is_string()) {
      continue;  // not a request of the bridge
    }
    json request = std::move(message).value();
    std::string name = request["command"].get<std::string>();
    // A request without arguments runs with an empty object, as an empty body does on the HTTP
    // route.
    json arguments = request.contains("args") ? request["args"] : json::object();
    invocations_.record(name, arguments);
    // Runs apart from the read loop, so further requests are read while this one works. Replies
    // may therefore go out in another order than the calls came in, and the id tells the page
    // which is which.
    asio::co_spawn(io_,
                   answer_on_socket(socket, request["id"], std::move(name), std::move(arguments),
                                    repeated_inside(repeated, "args")),
                   asio::detached);
  }
  // Commands still running hold the socket through their shared pointer; when they finish,
  // send_on_socket() sees this flag and drops their reply.
  socket->closed = true;
  invoke_sockets_.erase(socket);
}

awaitable<void> HostServer::answer_on_socket(std::shared_ptr<InvokeSocket> socket, json id, std::string name,
                                             json arguments, std::vector<RepeatedMember> repeated,
                                             std::optional<std::string> refusal) {
  // A call refused before it ran is answered like a command's rejection.
  std::string envelope;
  if (refusal) {
    envelope = to_compact_text(json{{"err", *refusal}});
  } else {
    // Suspends this coroutine alone until the command has answered, then goes on in the io thread,
    // where send_on_socket() has to be called.
    envelope = co_await invoke_command(std::move(name), std::move(arguments), std::move(repeated));
  }
  // The envelope is already JSON text and is joined in as it is; for id 7 the frame reads
  // {"id":7,"reply":{"ok":true}}. The id is echoed with whatever JSON type the page gave it.
  send_on_socket(socket, "{\"id\":" + to_compact_text(id) + ",\"reply\":" + envelope + "}");
}
