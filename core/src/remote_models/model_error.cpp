// ModelError: construction, display, debug forms and the status text.
#include <fmt/format.h>

#include "core/src/remote_models.hpp"
#include "core/src/remote_models/text_forms.hpp"

namespace quorvane_marrowgate_core::remote_models {

namespace {

// Maps standard HTTP status codes to their reason phrases. Any code that is not listed returns an
// empty view, and status_text turns that into a placeholder. For example, 299 and 599 both fall to
// the default.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Gives the variant name that starts both debug forms. The return after the switch is reached only
// when kind holds a value outside the enumerators.
std::string_view kind_name(ModelError::Kind kind) {
  switch (kind) {
    case ModelError::Kind::Network: return "Network";
    case ModelError::Kind::Http: return "Http";
    case ModelError::Kind::Parse: return "Parse";
    case ModelError::Kind::Deserialize: return "Deserialize";
    case ModelError::Kind::Missing: return "Missing";
    case ModelError::Kind::IO: return "IO";
    case ModelError::Kind::Empty: return "Empty";
  }
  return "Network";
}

}  // namespace

// Joins the number and the phrase with one space, so 404 becomes "404 Not Found" and 599 becomes
// "599 <unknown status code>".
std::string status_text(std::uint16_t status) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Each factory sets the kind and only the fields that message() and debug_fields read for that
// kind. Network, Parse, Deserialize and IO store the lower error in lower_, which to_error later
// attaches as the cause.
ModelError ModelError::network(std::string url, platform::Error client_error) {
  ModelError e(Kind::Network);
  e.url_ = std::move(url);
  e.lower_ = std::move(client_error);
  return e;
}

// An HTTP error carries no lower error, so to_error gives it no cause. Only the number is kept,
// and status_text renders it.
ModelError ModelError::http(std::string url, std::uint16_t status) {
  ModelError e(Kind::Http);
  e.url_ = std::move(url);
  e.status_ = status;
  return e;
}

ModelError ModelError::parse(std::string url, platform::Error client_error) {
  ModelError e(Kind::Parse);
  e.url_ = std::move(url);
  e.lower_ = std::move(client_error);
  return e;
}

ModelError ModelError::deserialize(std::string url, platform::Error json_error) {
  ModelError e(Kind::Deserialize);
  e.url_ = std::move(url);
  e.lower_ = std::move(json_error);
  return e;
}

// Missing keeps only the free text, so its debug form has a single field.
ModelError ModelError::missing(std::string text) {
  ModelError e(Kind::Missing);
  e.text_ = std::move(text);
  return e;
}

// IO keeps a filesystem path instead of a URL; both message() and the debug form print it through
// quote_path.
ModelError ModelError::io(std::filesystem::path path, platform::Error io_error) {
  ModelError e(Kind::IO);
  e.path_ = std::move(path);
  e.lower_ = std::move(io_error);
  return e;
}

ModelError ModelError::empty(std::string name, std::string url) {
  ModelError e(Kind::Empty);
  e.text_ = std::move(name);
  e.url_ = std::move(url);
  return e;
}

// The Network, Parse, Deserialize and IO arms dereference lower_, which only the factories for
// those kinds set. A ModelError must therefore come from its matching factory.
std::string ModelError::message() const {
  switch (kind_) {
    case Kind::Network: return fmt::format("network request failed for {}: {}", url_, lower_->message());
    case Kind::Http: return fmt::format("HTTP {} returned for {}", status_text(status_), url_);
    case Kind::Parse: return fmt::format("failed to parse JSON from {}: {}", url_, lower_->message());
    case Kind::Deserialize: return fmt::format("invalid JSON structure in {}: {}", url_, lower_->message());
    case Kind::Missing: return fmt::format("missing expected object: {}", text_);
    case Kind::IO: return fmt::format("IO error on path {}: {}", quote_path(path_), lower_->message());
    case Kind::Empty: return fmt::format("{} was empty at {}", text_, url_);
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return {};
}

namespace {

std::vector<std::string> debug_fields(const ModelError& e) {
  using Kind = ModelError::Kind;
  switch (e.kind()) {
    case Kind::Network:
    case Kind::Parse:
    case Kind::Deserialize: return {quote_debug(e.url()), error_debug(*e.cause())};
    case Kind::Http: return {quote_debug(e.url()), fmt::format("{}", e.status())};
    case Kind::Missing: return {quote_debug(e.text())};
    case Kind::IO: return {quote_path(e.path()), error_debug(*e.cause())};
    case Kind::Empty: return {quote_debug(e.text()), quote_debug(e.url())};
  }
  return {};
}

}  // namespace

std::string ModelError::debug() const {
  return fmt::format("{}({})", kind_name(kind_), fmt::join(debug_fields(*this), ", "));
}

// Puts each field on its own line, indented four spaces and followed by a comma, including the
// last one. The closing parenthesis sits alone at the start of a line.
std::string ModelError::debug_alternate() const {
  std::string out = fmt::format("{}(\n", kind_name(kind_));
  for (const std::string& field : debug_fields(*this)) out += fmt::format("    {},\n", field);
  out += ")";
  return out;
}

// The message becomes the top text. When a lower error exists it is chained as the single cause,
// and that cause's own causes stay below it, so a report lists them at depth 0, 1 and so on.
platform::Error ModelError::to_error() const {
  if (lower_) return platform::Error(message(), *lower_);
  return platform::Error(message());
}

}  // namespace quorvane_marrowgate_core::remote_models
