#pragma once
// What a handler sees of one HTTP exchange: the request, the response it
// fills in, and the connection behind them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace varnodel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct Request {
  beast::http::request<beast::http::string_body> msg;  // method, target, headers, body
  std::string path;           // percent-decoded path of the target
  std::string rawPath;        // escaped form as received; empty when it equals path
  std::string rawQuery;       // text after '?', undecoded
  std::string remoteAddress;  // "1.2.3.4:5678", IPv6 as "[::1]:5678"

  // First value of the query parameter, decoded; "" when absent or empty.
  std::string query(std::string_view name) const;
  bool isHead() const { return msg.method() == beast::http::verb::head; }
};

// A byte range of an open file, streamed in place of Response::body.
struct FileContent {
  beast::file file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body of texts sent one after another, never joined into one string: a
// large answer that repeats a part holds that part once.
struct BodyParts {
  std::vector<std::string> texts;
  std::vector<std::size_t> order;  // indexes into `texts`, in sending order
  std::uint64_t size() const;
};

struct Response {
  unsigned status = 200;
  beast::http::fields headers;
  std::string body;
  std::shared_ptr<FileContent> file;  // when set, the answer's body instead of `body`
  std::shared_ptr<BodyParts> parts;   // likewise

  // The plain-text error answer shared by every handler.
  void error(unsigned status, std::string_view message);
  // A JSON answer; the status stays as it is.
  void json(std::string body);
  void json(BodyParts body);
  // Redirect to `location` (sent as given) with a short HTML body.
  void redirect(std::string_view location, unsigned status = 301);
};

// The connection side of a Context, implemented by the HTTP session.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual beast::tcp_stream takeStream() = 0;
  virtual beast::flat_buffer& buffer() = 0;
  virtual void onClientGone(std::function<void()> fn) = 0;
  virtual bool clientGone() const = 0;
};

class Context {
 public:
  Context(Request& request, Response& response, Connection* connection = nullptr)
      : req(request), res(response), conn_(connection) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& req;
  Response& res;

  // WebSocket upgrade: takes the TCP stream (and, through buffer(), any bytes
  // already read past the request) out of the HTTP session; after the handler
  // returns the session writes nothing more and ends. Throws std::logic_error
  // without a connection or after onClientGone.
  beast::tcp_stream takeStream();
  beast::flat_buffer& buffer();

  // `fn` runs at most once, on the connection's executor, if the client closes
  // its side while the handler runs. Registering starts watching the socket.
  void onClientGone(std::function<void()> fn);
  // True once the watched client has gone; safe to call from any thread, so
  // also from code that blocks the connection's executor (set only after
  // onClientGone was called).
  bool clientGone() const;

 private:
  Connection* conn_;
};

using Handler = std::function<asio::awaitable<void>(Context&)>;

}  // namespace varnodel::http
