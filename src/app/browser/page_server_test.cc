/*
 * Drives a real page server over loopback HTTP and checks who gets in, what calls return and when
 * the page counts as gone. The fixture starts a fresh server for each test, with a handler that
 * counts its calls and then resolves, rejects or throws by function name. Requests go out through
 * short-lived clients that carry the cookie and origin a browser would send. The presence tests
 * hold an event stream open on one thread while WaitForPageToClose blocks on another. The last
 * test needs no server: it checks how start values are embedded in a page.
 */
#include "app/browser/page_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>

namespace marlin {
namespace {

using namespace std::chrono_literals;

// Must contain "<html": the refusal test searches each response for that text to see that the page
// was not sent.
constexpr char kPage[] = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head></html>";

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on the server's worker threads, so the count it raises is atomic. It counts before it
    // branches, so a call that throws is counted too.
    auto started = PageServer::Start(kPage, [this](std::string_view name, std::string_view args) {
      ++calls_;
      if (name == "stopPacking") throw std::runtime_error("out of luck");
      if (name == "getStatus") return BindingReply{true, "status " + std::string(args)};
      return BindingReply{false, "refused " + std::string(name)};
    });
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // server_.
    ASSERT_TRUE(started.ok()) << started.error().message();
    server_ = std::move(started).value();
    origin_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  // A new client for each use, so no connection is carried from one request to the next. The
  // timeout turns a server that never answers into a failed request instead of a hung test.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(5s);
    return client;
  }

  std::string Cookie() const {
    return std::string(PageServer::kCookieName) + "=" + server_->token();
  }

  // A page function called as the page calls it: its cookie, its origin, a JSON body.
  httplib::Result Call(std::string_view name, const std::string& body,
                       httplib::Headers headers = {}) {
    // Headers is a multimap, so a default is added only when the caller gave none; otherwise both
    // values would be sent.
    if (!headers.count("Cookie")) headers.emplace("Cookie", Cookie());
    if (!headers.count("Origin")) headers.emplace("Origin", origin_);
    return Client().Post(("/call/" + std::string(name)).c_str(), headers, body,
                         "application/json");
  }

  std::unique_ptr<PageServer> server_;
  std::string origin_;
  std::atomic<int> calls_{0};
};

TEST_F(PageServerTest, OpeningAddressTurnsTheTokenIntoACookie) {
  const std::string url = server_->Url();
  EXPECT_EQ(url, origin_ + "/?token=" + server_->token());
  // 128 bits at four bits a digit make 32 digits; the next check allows lower case only.
  EXPECT_EQ(server_->token().size(), 32u);
  EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);

  // Sent without a cookie, so the token alone must be enough. The client does not follow redirects
  // by default, which is why the 303 itself can be examined.
  auto opened = Client().Get(("/?token=" + server_->token()).c_str());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location"), "/");
  EXPECT_EQ(opened->get_header_value("Set-Cookie"),
            Cookie() + "; Path=/; HttpOnly; SameSite=Strict");

  // The cookie comes second on purpose: browsers share cookies between all ports of a host, so
  // another local server's cookie may come along in the same header.
  auto page = Client().Get("/", {{"Cookie", "other=1; " + Cookie()}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kPage);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));

  auto icon = Client().Get("/icon.svg", {{"Cookie", Cookie()}});
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/svg+xml");
}

TEST_F(PageServerTest, CallsResolveRejectAndReportFailures) {
  auto status = Call("getStatus", "[]");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // Compared as parsed JSON, so spacing does not matter. The "[]" inside the value shows that the
  // handler got the body's text unchanged.
  EXPECT_EQ(nlohmann::json::parse(status->body), (nlohmann::json{{"value", "status []"}}));
  EXPECT_FALSE(status->has_header("Access-Control-Allow-Origin"));

  auto refused = Call("openSkipReport", "[1]");
  ASSERT_TRUE(refused);
  EXPECT_EQ(nlohmann::json::parse(refused->body),
            (nlohmann::json{{"error", "refused openSkipReport"}}));

  // The handler throws here: the exception has to be caught on the worker thread and its text sent
  // as a rejection.
  auto failed = Call("stopPacking", "[]");
  ASSERT_TRUE(failed);
  EXPECT_EQ(nlohmann::json::parse(failed->body), (nlohmann::json{{"error", "out of luck"}}));
  EXPECT_EQ(calls_, 3);
}

// Every request that does not come from the program's page is refused before any page function
// runs.
TEST_F(PageServerTest, RefusesWhatDoesNotComeFromThePage) {
  const std::string port = std::to_string(server_->port());
  // A valid port that is never the server's own: 40000 gives 40001, and 65535, which has no
  // successor, gives 1.
  const std::string other_port = std::to_string(server_->port() == 65535 ? 1 : server_->port() + 1);
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  const std::string good_cookie = Cookie();
  // As long as a real token, so a check of the length alone would not refuse it.
  const std::string wrong_token(32, 'a');
  // Apart from the preflight, a case breaks one rule and keeps the others, so its status points to
  // that rule. The preflight also lacks a cookie, as a browser's would, and still expects 405, so
  // its method must be judged before its cookie. The oversized body is 4,194,305 spaces, one byte
  // over the limit. Keep new cases to one fault each, or a 403 may come from the wrong check.
  const std::vector<Case> cases = {
      {"no token", "POST", "/call/getStatus", {{"Origin", origin_}}, "[]", 403},
      {"wrong token",
       "POST",
       "/call/getStatus",
       {{"Origin", origin_}, {"Cookie", std::string(PageServer::kCookieName) + "=" + wrong_token}},
       "[]",
       403},
      {"token of another length",
       "GET",
       "/",
       {{"Cookie", std::string(PageServer::kCookieName) + "=" + server_->token() + "0"}},
       "",
       403},
      {"wrong token in the opening address", "GET", "/?token=" + wrong_token, {}, "", 403},
      {"token in the address of a call",
       "POST",
       "/call/getStatus?token=" + server_->token(),
       {{"Origin", origin_}},
       "[]",
       403},
      {"a name pointed at 127.0.0.1",
       "POST",
       "/call/getStatus",
       {{"Host", "evil.example:" + port}, {"Origin", origin_}, {"Cookie", good_cookie}},
       "[]",
       403},
      {"localhost by name",
       "GET",
       "/",
       {{"Host", "localhost:" + port}, {"Cookie", good_cookie}},
       "",
       403},
      {"another port", "GET", "/", {{"Host", "127.0.0.1:" + other_port}, {"Cookie", good_cookie}},
       "", 403},
      {"foreign origin",
       "POST",
       "/call/getStatus",
       {{"Origin", "http://evil.example"}, {"Cookie", good_cookie}},
       "[]",
       403},
      {"another local origin",
       "POST",
       "/call/getStatus",
       {{"Origin", "http://127.0.0.1:" + other_port}, {"Cookie", good_cookie}},
       "[]",
       403},
      {"opaque origin",
       "POST",
       "/call/getStatus",
       {{"Origin", "null"}, {"Cookie", good_cookie}},
       "[]",
       403},
      {"call without an origin", "POST", "/call/getStatus", {{"Cookie", good_cookie}}, "[]", 403},
      {"foreign origin reading the page",
       "GET",
       "/",
       {{"Origin", "http://evil.example"}, {"Cookie", good_cookie}},
       "",
       403},
      {"unknown path", "GET", "/etc/passwd", {{"Cookie", good_cookie}}, "", 404},
      {"unknown function",
       "POST",
       "/call/deleteEverything",
       {{"Origin", origin_}, {"Cookie", good_cookie}},
       "[]",
       404},
      {"call read with GET", "GET", "/call/getStatus", {{"Cookie", good_cookie}}, "", 405},
      {"page posted to", "POST", "/", {{"Origin", origin_}, {"Cookie", good_cookie}}, "[]", 405},
      {"preflight", "OPTIONS", "/call/getStatus", {{"Origin", origin_}}, "", 405},
      {"oversized body",
       "POST",
       "/call/getStatus",
       {{"Origin", origin_}, {"Cookie", good_cookie}},
       std::string(PageServer::kMaxBodyBytes + 1, ' '),
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = c.headers;
    request.body = c.body;
    if (!c.body.empty()) request.set_header("Content-Type", "application/json");
    httplib::Client client = Client();
    auto response = client.send(request);
    // A refusal must arrive as an HTTP response; a dropped connection fails here and ends the
    // loop, leaving later cases untried.
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, c.status);
    EXPECT_FALSE(response->has_header("Set-Cookie"));
    EXPECT_FALSE(response->has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(response->body.find("<html"), std::string::npos);
  }
  EXPECT_EQ(calls_, 0);
}

// Holds the page's event stream open, as an open page does, until Close.
class OpenPage {
 public:
  // The thread starts in the constructor's body, when all the members it uses have been built. It
  // takes the port and cookie by value, as it outlives the constructor's arguments.
  OpenPage(int port, std::string cookie) {
    thread_ = std::thread([this, port, cookie] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30s);
      // The callback runs for each piece of the stream. The first piece marks the page as
      // connected; returning false makes the client drop the connection, so a close takes effect
      // only when the next piece arrives.
      client.Get("/events", {{"Cookie", cookie}},
                 [this](const char*, size_t) {
                   connected_ = true;
                   return !closing_.load();
                 });
      ended_ = true;
    });
  }
  // Needed when a failed assertion leaves a test early: destroying a thread that is still joinable
  // ends the program.
  ~OpenPage() { Close(); }
  bool connected() const { return connected_; }
  void Close() {
    closing_ = true;
    // The check lets Close run twice, as when a test calls it and the destructor follows.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Polls every 10 ms for up to 10 s and evaluates the condition once more at the end, so it must be
// harmless to repeat. A failed ASSERT returns from this function only, not from the test.
void WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(condition());
}

TEST_F(PageServerTest, PageClosedIsNoticedAfterTheGraceTime) {
  std::stop_source stop;
  // With no page open, the 200 ms first-contact limit decides. The same server is waited on again
  // below, so this result must not stop it.
  EXPECT_EQ(server_->WaitForPageToClose(stop.get_token(), 100ms, 200ms),
            PageServer::PageEnd::kNeverOpened);

  auto page = std::make_unique<OpenPage>(server_->port(), Cookie());
  // The stream must be up before the wait starts, or the short first-contact time could end it as
  // kNeverOpened.
  WaitUntil([&] { return page->connected(); });
  std::atomic<bool> returned{false};
  // Not atomic, since it is read only after the join; the flag above is polled while the waiter
  // runs.
  PageServer::PageEnd end{};
  std::thread waiter([&] {
    end = server_->WaitForPageToClose(stop.get_token(), 1500ms, 200ms);
    returned = true;
  });
  // Open for longer than the first-contact time and the grace time: still open.
  std::this_thread::sleep_for(1700ms);
  EXPECT_FALSE(returned);
  // A reload: the stream closes and another opens within the grace time.
  page.reset();
  // The old page was destroyed first, which joins its thread, so there is a real gap between the
  // streams. Assigning without that reset would open the new one before closing the old.
  page = std::make_unique<OpenPage>(server_->port(), Cookie());
  WaitUntil([&] { return page->connected(); });
  std::this_thread::sleep_for(1700ms);
  // 1700 ms have passed since the reconnection, more than the 1500 ms grace, so a countdown left
  // over from the first close would have ended the wait by now.
  EXPECT_FALSE(returned);
  // Taken before the close begins, so the measured time includes the closing itself. Only a lower
  // bound is checked, which a slow machine cannot break.
  const auto closed_at = std::chrono::steady_clock::now();
  page.reset();
  waiter.join();
  EXPECT_EQ(end, PageServer::PageEnd::kClosed);
  // The stream's end is seen within a second or two, then the grace time passes.
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 1500ms);
}

TEST_F(PageServerTest, StopRequestEndsTheWait) {
  OpenPage page(server_->port(), Cookie());
  WaitUntil([&] { return page.connected(); });
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // Both limits are 10 s and the stop comes after about 100 ms, so neither can expire first.
  EXPECT_EQ(server_->WaitForPageToClose(stop.get_token(), 10s, 10s),
            PageServer::PageEnd::kStopRequested);
  stopper.join();
  // Stopping the server ends the page's stream.
  server_->Stop();
  page.Close();
}

TEST(PageWithStartValuesTest, ValuesAreDataInTheirScript) {
  const std::string page = "<html><head><meta charset=\"UTF-8\"><title>t</title></head></html>";
  // dump() leaves "<" and "/" as they are, so the escaping has to come from PageWithStartValues.
  const nlohmann::json values = {{"inputDir", "</script><script>alert(1)</script><!-- & >"},
                                 {"version", "1.0"}};
  const std::string out = PageWithStartValues(page, values.dump());
  // Only the script element it adds is closed in the head.
  const size_t first_close = out.find("</script>");
  ASSERT_NE(first_close, std::string::npos);
  EXPECT_EQ(out.find("</script>", first_close + 1), std::string::npos);
  // Inside a script, "<!--" can change how the HTML parser treats a later closing tag, so it must
  // not appear either.
  EXPECT_EQ(out.find("<!--"), std::string::npos);
  // Right after the character set, which must stay first.
  EXPECT_EQ(out.find("<meta charset=\"UTF-8\">\n<link rel=\"icon\" href=\"/icon.svg\""),
            page.find("<meta"));
  // The script's object reads back as the values.
  const std::string from = "Object.freeze(";
  const size_t begin = out.find(from) + from.size();
  const size_t end = out.find("), writable", begin);
  // The escapes must also be valid JSON: parsing the text between the two markers has to restore
  // the original strings, closing tags included.
  EXPECT_EQ(nlohmann::json::parse(out.substr(begin, end - begin)), values);
}

}  // namespace
}  // namespace marlin
