// The control page's server, for a window that a browser shows: the page and the page functions
// over HTTP on the loopback interface, for this one user's page only.
//
// Requests are taken only when they prove they come from the page the program opened:
//   - the server listens on 127.0.0.1, on a port the system picks;
//   - the address the program opens carries a random 128-bit token (/?token=HEX); the first
//     request turns it into a cookie (HttpOnly, SameSite=Strict) and sends the browser on to "/",
//     and every later request must carry that cookie;
//   - the Host header must be exactly 127.0.0.1:PORT, so that a name that a foreign site points at
//     127.0.0.1 (DNS rebinding) gets nothing;
//   - a request with an Origin must come from the page's own origin, and a call (POST) must say
//     its origin: browsers always do;
//   - only the known paths and methods, no CORS headers, bounded request sizes, a few connections
//     at a time;
//   - the page may load nothing from elsewhere (Content-Security-Policy), as in the built-in
//     window.
//
// Paths: GET / (the page), GET /icon.svg (the program's icon), GET /events (the page's presence,
// see below) and POST /call/NAME (a page function: the body is the JSON array of its arguments,
// the reply {"value": TEXT} when it resolves or {"error": TEXT} when it rejects).
//
// The page's presence: an open page holds GET /events open (an event stream with a comment line
// every second), so the server learns at once when the browser window is closed, and the
// browser's throttling of background windows never makes an open page look closed.
#ifndef MARLIN_APP_BROWSER_PAGE_SERVER_H_
#define MARLIN_APP_BROWSER_PAGE_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/bindings.h"
#include "base/error.h"

namespace marlin {

class PageServer {
 public:
  // Answers one page function: its name and the JSON text of its arguments. Called on the
  // server's worker threads, several at a time; may block (a folder picker waits for the user).
  using CallHandler = std::function<BindingReply(std::string_view name, std::string_view args)>;

  // Why WaitForPageToClose returned.
  enum class PageEnd {
    kClosed,         // a page was open, and none has been for the grace time
    kNeverOpened,    // no page came within the first-contact time
    kStopRequested,  // the stop token was set
  };

  // The largest request body: a page function's arguments are two folder paths and a few numbers,
  // or a log to copy.
  static constexpr size_t kMaxBodyBytes = size_t{4} << 20;
  // Connections served at a time: the page's event stream, its status poll, a folder picker that
  // waits for the user, and a little room.
  static constexpr int kMaxConnections = 6;

  // Starts serving `page_html` (the page as it is sent, start values already in it) on 127.0.0.1,
  // on a port the system picks, with a new random token. An error when no port can be had or no
  // random token can be made.
  static Result<std::unique_ptr<PageServer>> Start(std::string page_html, CallHandler call);

  // Stops serving: open connections end, the event streams first.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const;
  // The address to open: http://127.0.0.1:PORT/?token=HEX.
  std::string Url() const;
  // The token (32 hexadecimal digits) and the cookie's name, for tests that speak HTTP.
  const std::string& token() const;
  static constexpr std::string_view kCookieName = "marlin_token";

  // Waits until the page is gone: a page has been open (its event stream connected) and none has
  // been for `grace` (a reload reconnects within it), or none came within `first_contact`, or
  // `stop` is set.
  PageEnd WaitForPageToClose(std::stop_token stop, std::chrono::milliseconds grace,
                             std::chrono::milliseconds first_contact);

  // Stops serving now: WaitForPageToClose returns kClosed if it was waiting.
  void Stop();

 private:
  struct State;
  explicit PageServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The page as a browser gets it from the server: `page` with the start values (a JSON object,
// see StartValuesJson) set as window.marlinStart before its own script, and the program's icon
// named as its icon. The values are data: no text in them can end the script they are in.
std::string PageWithStartValues(std::string_view page, std::string_view start_values_json);

}  // namespace marlin

#endif  // MARLIN_APP_BROWSER_PAGE_SERVER_H_
