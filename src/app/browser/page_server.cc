// The page server on cpp-httplib. Every request passes the checks of the pre-routing handler
// before any route sees it; see page_server.h for what they are and why.
#include "app/browser/page_server.h"

#include <httplib.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/window/control_page.h"
#include "platform/system.h"

namespace marlin {
namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;
using namespace std::chrono_literals;

// The functions the page may call, as the built-in window binds them.
constexpr std::array<std::string_view, 7> kPageFunctions = {
    "selectFolder",     "startPackingGo", "getStatus",      "stopPacking",
    "openOutputFolder", "openSkipReport", "copyToClipboard"};

constexpr std::string_view kCallPrefix = "/call/";

// The page may load nothing but itself and its icon, and may talk only to this server. Its
// script and styles are inline.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// How the server treats a request line's method and path.
enum class Route { kKnown, kWrongMethod, kUnknown };

Route RouteOf(const std::string& method, const std::string& path) {
  std::string_view allowed;
  if (path == "/" || path == "/icon.svg" || path == "/events") {
    allowed = "GET";
  } else if (path.size() > kCallPrefix.size() && path.starts_with(kCallPrefix)) {
    const std::string_view name = std::string_view(path).substr(kCallPrefix.size());
    bool known = false;
    for (const std::string_view f : kPageFunctions) known = known || f == name;
    if (!known) return Route::kUnknown;
    allowed = "POST";
  } else {
    return Route::kUnknown;
  }
  return method == allowed ? Route::kKnown : Route::kWrongMethod;
}

// Compares two texts in a time that depends only on their lengths, so that a guess at the token
// learns nothing from how long its refusal took.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The value of the cookie `name` in the request's Cookie headers; empty when it has none.
std::string CookieValue(const Request& req, std::string_view name) {
  const size_t count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
    }
  }
  return {};
}

void Refuse(Response& res, int status, std::string_view why) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(why) + "\n", "text/plain; charset=utf-8");
}

std::string NewToken() {
  std::array<unsigned char, 16> bytes{};
  if (!FillRandomBytes(bytes.data(), bytes.size()).ok()) return {};
  constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// A JSON text safe inside an HTML script element: every '<', '>' and '&' written as an escape,
// so that no "</script>" or "<!--" can appear in it.
std::string ScriptSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

struct PageServer::State {
  httplib::Server server;
  std::thread listener;
  int port = 0;
  std::string token;
  std::string host;    // 127.0.0.1:PORT, the only Host taken
  std::string origin;  // http://127.0.0.1:PORT, the only Origin taken
  std::string page;
  CallHandler call;

  std::mutex mu;
  std::condition_variable changed;
  int open_pages = 0;       // event streams connected now
  bool page_opened = false;  // whether one ever was
  bool stopping = false;
  std::chrono::steady_clock::time_point last_page_left;

  // The checks every request passes before its route: see page_server.h.
  HandlerResponse Check(const Request& req, Response& res) const {
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host) {
      Refuse(res, 403, "unknown host");
      return HandlerResponse::Handled;
    }
    switch (RouteOf(req.method, req.path)) {
      case Route::kUnknown:
        Refuse(res, 404, "not found");
        return HandlerResponse::Handled;
      case Route::kWrongMethod:
        Refuse(res, 405, "method not allowed");
        return HandlerResponse::Handled;
      case Route::kKnown:
        break;
    }
    const size_t origins = req.get_header_value_count("Origin");
    if (origins > 1 || (origins == 1 && req.get_header_value("Origin") != origin) ||
        (origins == 0 && req.method == "POST")) {
      Refuse(res, 403, "foreign origin");
      return HandlerResponse::Handled;
    }
    const bool opening = req.path == "/" && req.has_param("token") &&
                         SameSecret(req.get_param_value("token"), token);
    if (!opening && !SameSecret(CookieValue(req, kCookieName), token)) {
      Refuse(res, 403, "no access: open the window from Marlin Bundler");
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  }

  void ServePage(const Request& req, Response& res) const {
    res.set_header("Cache-Control", "no-store");
    if (req.has_param("token")) {
      // The opening address: the token becomes the cookie, and the browser goes on to "/", so
      // that the token is no longer in the address.
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 303);
      return;
    }
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_content(page, "text/html; charset=utf-8");
  }

  void ServeEvents(Response& res) {
    {
      std::lock_guard lock(mu);
      ++open_pages;
      page_opened = true;
    }
    changed.notify_all();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            // Reconnect quickly after a reload or a dropped connection.
            constexpr std::string_view kRetry = "retry: 1000\n\n";
            return sink.write(kRetry.data(), kRetry.size());
          }
          std::unique_lock lock(mu);
          changed.wait_for(lock, 1s, [this] { return stopping; });
          if (stopping) return false;
          lock.unlock();
          // A comment line: the page ignores it, and a closed window makes the write fail.
          constexpr std::string_view kAlive = ": alive\n\n";
          return sink.write(kAlive.data(), kAlive.size());
        },
        [this](bool) {
          {
            std::lock_guard lock(mu);
            --open_pages;
            last_page_left = std::chrono::steady_clock::now();
          }
          changed.notify_all();
        });
  }

  void ServeCall(const Request& req, Response& res) const {
    res.set_header("Cache-Control", "no-store");
    const std::string_view name = std::string_view(req.path).substr(kCallPrefix.size());
    const BindingReply reply = call(name, req.body);
    const nlohmann::json body = reply.resolved ? nlohmann::json{{"value", reply.text}}
                                               : nlohmann::json{{"error", reply.text}};
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  }
};

Result<std::unique_ptr<PageServer>> PageServer::Start(std::string page_html, CallHandler call) {
  auto state = std::make_unique<State>();
  state->token = NewToken();
  if (state->token.empty()) return Error("the window's access token could not be made");
  state->page = std::move(page_html);
  state->call = std::move(call);
  State* s = state.get();
  httplib::Server& server = s->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kMaxConnections); };
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_read_timeout(10s);
  server.set_write_timeout(10s);
  server.set_pre_routing_handler(
      [s](const Request& req, Response& res) { return s->Check(req, res); });
  server.Get("/", [s](const Request& req, Response& res) { s->ServePage(req, res); });
  server.Get("/icon.svg", [](const Request&, Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(kAppIconSvg, kAppIconSvgSize), "image/svg+xml");
  });
  server.Get("/events", [s](const Request&, Response& res) { s->ServeEvents(res); });
  server.Post(R"(/call/[A-Za-z]+)",
              [s](const Request& req, Response& res) { s->ServeCall(req, res); });
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr e) {
    std::string what = "the call failed";
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(nlohmann::json{{"error", what}}.dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace),
                    "application/json");
  });
  s->port = server.bind_to_any_port("127.0.0.1");
  if (s->port <= 0) return Error("the window's page server could not listen on 127.0.0.1");
  s->host = "127.0.0.1:" + std::to_string(s->port);
  s->origin = "http://" + s->host;
  s->listener = std::thread([s] { s->server.listen_after_bind(); });
  return std::unique_ptr<PageServer>(new PageServer(std::move(state)));
}

PageServer::PageServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

PageServer::~PageServer() { Stop(); }

void PageServer::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server.stop();
  if (state_->listener.joinable()) state_->listener.join();
}

int PageServer::port() const { return state_->port; }

const std::string& PageServer::token() const { return state_->token; }

std::string PageServer::Url() const { return state_->origin + "/?token=" + state_->token; }

PageServer::PageEnd PageServer::WaitForPageToClose(std::stop_token stop,
                                                   std::chrono::milliseconds grace,
                                                   std::chrono::milliseconds first_contact) {
  State& s = *state_;
  const auto started = std::chrono::steady_clock::now();
  // Made before the lock is taken: it runs at once when the stop is already requested.
  std::stop_callback wake(stop, [&s] {
    std::lock_guard inner(s.mu);
    s.changed.notify_all();
  });
  std::unique_lock lock(s.mu);
  for (;;) {
    if (stop.stop_requested()) return PageEnd::kStopRequested;
    if (s.stopping) return PageEnd::kClosed;
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point deadline;
    if (!s.page_opened) {
      if (now - started >= first_contact) return PageEnd::kNeverOpened;
      deadline = started + first_contact;
    } else if (s.open_pages == 0) {
      if (now - s.last_page_left >= grace) return PageEnd::kClosed;
      deadline = s.last_page_left + grace;
    } else {
      deadline = now + 1h;
    }
    s.changed.wait_until(lock, deadline);
  }
}

std::string PageWithStartValues(std::string_view page, std::string_view start_values_json) {
  const std::string head =
      "\n<link rel=\"icon\" href=\"/icon.svg\" type=\"image/svg+xml\">\n"
      "<script>Object.defineProperty(window, 'marlinStart', {value: Object.freeze(" +
      ScriptSafeJson(start_values_json) + "), writable: false, configurable: false});</script>";
  // After the character set's declaration, which must come first, else after <head>.
  for (const std::string_view mark : {std::string_view("<meta charset=\"UTF-8\">"),
                                      std::string_view("<head>")}) {
    const size_t at = page.find(mark);
    if (at != std::string_view::npos) {
      std::string out(page.substr(0, at + mark.size()));
      out += head;
      out += page.substr(at + mark.size());
      return out;
    }
  }
  return head + std::string(page);
}

}  // namespace marlin
