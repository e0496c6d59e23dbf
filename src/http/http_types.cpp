/*
 * Fills in the exchange types. The Response setters overwrite status, headers and body and clear
 * the other body sources, because the session sends file first, then parts, then body. BodyParts
 * sums its length, and Context passes its calls on to the Connection, if it has one.
 */
#include "http/http_types.h"

#include <stdexcept>

#include "http/url_codec.h"

namespace varnodel::http {

std::string Request::query(std::string_view name) const { return queryValue(rawQuery, name); }

void Response::error(unsigned code, std::string_view message) {
  status = code;
  // The length of the replaced body no longer holds.
  headers.erase(beast::http::field::content_length);
  headers.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  file.reset();
  parts.reset();
  body.assign(message);
  body.push_back('\n');
}

void Response::json(std::string text) {
  headers.set(beast::http::field::content_type, "application/json");
  file.reset();
  parts.reset();
  body = std::move(text);
}

void Response::json(BodyParts text) {
  headers.set(beast::http::field::content_type, "application/json");
  file.reset();
  body.clear();
  parts = std::make_shared<BodyParts>(std::move(text));
}

std::uint64_t BodyParts::size() const {
  std::uint64_t n = 0;
  // For example, texts {"a","bc"} with order {1,0,1} gives 2+1+2 = 5. at() throws
  // std::out_of_range for an index past texts.
  for (std::size_t i : order) n += texts.at(i).size();
  return n;
}

void Response::redirect(std::string_view location, unsigned code) {
  status = code;
  headers.set(beast::http::field::location, location);
  headers.set(beast::http::field::content_type, "text/html; charset=utf-8");
  file.reset();
  // The text comes from beast's reason table, for example "Moved Permanently" for 301. The
  // location is HTML-escaped in the body only.
  body = "<a href=\"" + htmlEscape(location) + "\">" +
         std::string(beast::http::obsolete_reason(beast::http::int_to_status(code))) + "</a>.\n";
}

beast::tcp_stream Context::takeStream() {
  if (!conn_) throw std::logic_error("takeStream: no connection behind this request");
  return conn_->takeStream();
}

beast::flat_buffer& Context::buffer() {
  if (!conn_) throw std::logic_error("buffer: no connection behind this request");
  return conn_->buffer();
}

void Context::onClientGone(std::function<void()> fn) {
  // Without a connection the callback is dropped, whereas takeStream and buffer throw.
  if (conn_) conn_->onClientGone(std::move(fn));
}

bool Context::clientGone() const { return conn_ && conn_->clientGone(); }

}  // namespace varnodel::http
