// The window on GTK 3 and WebKitGTK. The toolkit runs on the main thread; the page functions
// arrive there as script messages with a reply, one at a time, and are answered through the
// binding logic of app/bindings.h. Packing runs on its own thread.
#include "app/window/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/bindings.h"
#include "app/cli/entry.h"
#include "app/run_state.h"
#include "app/window/control_page.h"
#include "app/window_settings.h"

namespace marlin {
namespace {

constexpr char kTitle[] = "Marlin Bundler";
// The application id: the desktop entry's and the icon's name, and the window's class, so that a
// desktop matches the window to its menu entry.
constexpr char kAppId[] = "org.marlinbundler.Bundler";
constexpr int kContentWidth = 360;
constexpr int kContentHeight = 420;
constexpr char kFolderDialogTitle[] = "Select Karaoke Songs Root Folder";
constexpr char kStopQuestion[] = "Stop packing? Finished parts are kept.";
constexpr char kStopDialogTitle[] = "Stop packing?";
// How often the open close question looks whether its run has ended meanwhile.
constexpr guint kCloseQuestionWatchMs = 200;

// Set only by the end-to-end tests: lets WebKitWebDriver drive the window's web view.
constexpr char kWebDriverEnv[] = "MARLIN_TEST_WEBDRIVER";

constexpr const char* kFunctionNames[] = {"selectFolder",   "startPackingGo",   "getStatus",
                                          "stopPacking",    "openOutputFolder", "openSkipReport",
                                          "copyToClipboard"};

// Blocks every load the page could start (links, images, fonts, scripts, fetches) except the
// page itself, which is loaded from memory as about:blank.
constexpr char kBlockEverythingRules[] = R"JSON([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])JSON";

struct Window;

// One bound function: its name and the window it belongs to.
struct Binding {
  Window* window;
  const char* name;
};

struct Window {
  explicit Window(ProcessState& state) : runs(state, {}, WindowSettingsPath()) {}

  WindowRuns runs;
  GtkWidget* toplevel = nullptr;
  WebKitWebView* view = nullptr;
  Binding bindings[std::size(kFunctionNames)];
  // The folder dialog while it is open, and the reply it owes the page.
  GtkFileChooserNative* chooser = nullptr;
  WebKitScriptMessageReply* chooser_reply = nullptr;
  JSCContext* chooser_context = nullptr;
  // The question asked when the window is closed during a run, while it is open, and the timer
  // that closes it with the window when the run ends meanwhile.
  GtkWidget* close_question = nullptr;
  guint close_question_watch = 0;
  // The first local path of what is being dragged over the view, from the drag's data, and a
  // drop waiting for it (at view coordinates).
  std::string dragged_path;
  bool drop_pending = false;
  int drop_x = 0;
  int drop_y = 0;
  // The SIGINT and SIGTERM watches while the main loop runs.
  guint sigint_source = 0;
  guint sigterm_source = 0;
};

void ReplyString(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void ReplyError(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// Answers the page's pending selectFolder call and forgets the dialog.
void FinishFolderDialog(Window* w, const char* folder, const char* error) {
  if (w->chooser_reply != nullptr) {
    if (folder != nullptr) {
      ReplyString(w->chooser_reply, w->chooser_context, folder);
    } else {
      ReplyError(w->chooser_reply, error);
    }
    webkit_script_message_reply_unref(w->chooser_reply);
    g_object_unref(w->chooser_context);
  }
  w->chooser_reply = nullptr;
  w->chooser_context = nullptr;
  if (w->chooser != nullptr) {
    GtkFileChooserNative* chooser = w->chooser;
    w->chooser = nullptr;
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
  }
}

void OnFolderDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* w = static_cast<Window*>(data);
  char* folder = response == GTK_RESPONSE_ACCEPT
                     ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                     : nullptr;
  try {
    if (response != GTK_RESPONSE_ACCEPT) {
      FinishFolderDialog(w, nullptr, "no folder was selected");
    } else if (folder == nullptr) {
      FinishFolderDialog(w, nullptr, "the selected folder is not a local folder");
    } else if (!g_utf8_validate(folder, -1, nullptr)) {
      // The page holds paths as Unicode text; such a path could not come back unchanged.
      FinishFolderDialog(w, nullptr, "the selected folder's path is not valid UTF-8");
    } else {
      FinishFolderDialog(w, folder, nullptr);
    }
  } catch (const std::exception&) {
    // Out of memory while answering: the page's call stays unanswered, the window stays usable.
  }
  g_free(folder);
}

// selectFolder: opens the folder dialog, titled for its field and open at the typed folder when
// that exists (else the home folder), and answers when the user has chosen or cancelled. The
// dialog is modal, so the page cannot be used meanwhile.
// NOLINTNEXTLINE(readability-identifier-naming): the page calls it by this name
void selectFolder(Window* w, JSCContext* context, WebKitScriptMessageReply* reply,
                  const FolderRequest& request) {
  if (w->chooser != nullptr) {
    ReplyError(reply, "a folder dialog is already open");
    return;
  }
  const std::string title = request.title.empty() ? kFolderDialogTitle : request.title;
  w->chooser = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w->toplevel),
                                           GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(w->chooser), TRUE);
  const std::string start = ExpandHomeFolder(request.start_folder);
  std::error_code ec;
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w->chooser),
                                      !start.empty() && std::filesystem::is_directory(start, ec)
                                          ? start.c_str()
                                          : g_get_home_dir());
  w->chooser_reply = webkit_script_message_reply_ref(reply);
  w->chooser_context = JSC_CONTEXT(g_object_ref(context));
  g_signal_connect(w->chooser, "response", G_CALLBACK(OnFolderDialogResponse), w);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(w->chooser));
}

// An open of a folder or file in the desktop's default application, waiting for the launch to
// succeed or fail, and the page's call it answers then. Holds a reference to each.
class PendingOpen {
 public:
  PendingOpen(std::string path, WebKitScriptMessageReply* reply, JSCContext* context)
      : path_(std::move(path)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingOpen() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    if (launch_ != nullptr) g_object_unref(launch_);
  }
  PendingOpen(const PendingOpen&) = delete;
  PendingOpen& operator=(const PendingOpen&) = delete;

  const std::string& path() const { return path_; }
  // The launch context, kept until the launch has ended; takes the caller's reference.
  GAppLaunchContext* Keep(GAppLaunchContext* launch) { return launch_ = launch; }

  // Answers the page with OpenReplyJson; a failure also goes into the log with its cause.
  void Finish(const std::string& failure) {
    try {
      if (!failure.empty()) AddLog("⚠️ Could not open " + path_ + ": " + failure);
      ReplyString(reply_, context_, OpenReplyJson(path_, failure));
    } catch (const std::exception&) {
      // Out of memory while answering: the page's call stays unanswered.
    }
  }

 private:
  std::string path_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  GAppLaunchContext* launch_ = nullptr;
};

void OnOpenLaunched(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PendingOpen> open(static_cast<PendingOpen*>(data));
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri_finish(result, &error);
  std::string failure;
  try {
    if (!opened) failure = error != nullptr ? error->message : "the launch failed";
  } catch (const std::exception&) {
    failure = "the launch failed";
  }
  if (error != nullptr) g_error_free(error);
  open->Finish(failure);
}

// Shows `path` (a folder or a file) in the desktop's file manager or default application and
// answers the page when that has been started, or has failed (no application for it, a path that
// is gone). The launch is asynchronous: GTK's own gtk_show_uri_on_window reports success for a
// window even when no application exists, so its failures would go unseen.
void OpenInFileManager(Window* w, JSCContext* context, WebKitScriptMessageReply* reply,
                       const std::string& path) {
  auto open = std::make_unique<PendingOpen>(path, reply, context);
  if (path.empty()) {
    open->Finish("there is nothing to open yet");
    return;
  }
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    const std::string failure = error != nullptr ? error->message : "the path is not absolute";
    if (error != nullptr) g_error_free(error);
    open->Finish(failure);
    return;
  }
  GdkAppLaunchContext* launch =
      gdk_display_get_app_launch_context(gtk_widget_get_display(w->toplevel));
  gdk_app_launch_context_set_timestamp(launch, GDK_CURRENT_TIME);
  GAppLaunchContext* kept = open->Keep(G_APP_LAUNCH_CONTEXT(launch));
  g_app_info_launch_default_for_uri_async(uri, kept, nullptr, OnOpenLaunched, open.release());
  g_free(uri);
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  Window* w = binding->window;
  JSCContext* context = jsc_value_get_context(message);
  // No exception may cross back into the toolkit: everything that allocates is inside the try.
  try {
    std::string args;
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      args = text;
      g_free(text);
    }
    const std::string_view name = binding->name;
    if (name == "selectFolder") {
      FolderRequest request;
      const std::string error = DecodeFolderRequest(args, request);
      if (!error.empty()) {
        ReplyError(reply, error);
      } else {
        selectFolder(w, context, reply, request);
      }
      return TRUE;
    }
    if (name == "copyToClipboard") {
      std::string text;
      const std::string error = DecodeTextArgument(name, args, text);
      if (!error.empty()) {
        ReplyError(reply, error);
        return TRUE;
      }
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                             static_cast<gint>(text.size()));
      ReplyString(reply, context, "");
      return TRUE;
    }
    if (name == "openOutputFolder" || name == "openSkipReport") {
      const std::string error = CheckNoArguments(name, args);
      if (!error.empty()) {
        ReplyError(reply, error);
        return TRUE;
      }
      const std::string path = name == "openOutputFolder" ? w->runs.LastOutputDir()
                                                          : LastSkipReport(GlobalProcessState());
      OpenInFileManager(w, context, reply, path);
      return TRUE;
    }
    const BindingReply result = CallBinding(w->runs, name, args);
    if (result.resolved) {
      ReplyString(reply, context, result.text);
    } else {
      ReplyError(reply, result.text);
    }
  } catch (const std::exception& e) {
    webkit_script_message_reply_return_error_message(reply, e.what());
  }
  return TRUE;
}

// Allows the page's own document (loaded from memory as about:blank) and nothing else: no link,
// form, script or drop can take the view to another document, and no new window opens.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && std::string_view(uri) == "about:blank") {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* OnCreateWebView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;  // no context menu
}

bool RunIsGoingOn() {
  ProcessState& state = GlobalProcessState();
  std::lock_guard lock(state.mu);
  return state.is_running;
}

// Closes the close question, if it is open, and stops watching the run for it.
void DismissCloseQuestion(Window* w) {
  if (w->close_question_watch != 0) g_source_remove(w->close_question_watch);
  w->close_question_watch = 0;
  if (GtkWidget* dialog = w->close_question) {
    w->close_question = nullptr;
    gtk_widget_destroy(dialog);
  }
}

void OnCloseQuestionResponse(GtkDialog*, gint response, gpointer data) {
  auto* w = static_cast<Window*>(data);
  DismissCloseQuestion(w);
  // The run is then stopped in order after the main loop (StopAfterWindowClosed).
  if (response == GTK_RESPONSE_CLOSE && w->toplevel != nullptr) gtk_widget_destroy(w->toplevel);
}

// While the close question is open: once the run it asks about has ended, there is nothing left
// to ask, so the question goes and the window closes, as the user asked.
gboolean OnCloseQuestionWatch(gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (RunIsGoingOn()) return G_SOURCE_CONTINUE;
  w->close_question_watch = 0;  // removed by returning G_SOURCE_REMOVE
  DismissCloseQuestion(w);
  if (w->toplevel != nullptr) gtk_widget_destroy(w->toplevel);
  return G_SOURCE_REMOVE;
}

// The window manager's close button. While a run is going on it asks first, in a native dialog
// whose default is to keep packing, so that Enter or Escape never stops a run by accident.
gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!RunIsGoingOn()) return FALSE;  // closes the window
  if (w->close_question != nullptr) {
    gtk_window_present(GTK_WINDOW(w->close_question));
    return TRUE;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(w->toplevel), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "%s", kStopQuestion);
  gtk_window_set_title(GTK_WINDOW(dialog), kStopDialogTitle);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Stop and close", GTK_RESPONSE_CLOSE);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Keep packing", GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(
      gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
  g_signal_connect(dialog, "response", G_CALLBACK(OnCloseQuestionResponse), w);
  w->close_question = dialog;
  w->close_question_watch = g_timeout_add(kCloseQuestionWatchMs, OnCloseQuestionWatch, w);
  gtk_widget_show_all(dialog);
  return TRUE;
}

void OnViewClose(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->toplevel != nullptr) gtk_widget_destroy(w->toplevel);
}

void OnToplevelDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->toplevel = nullptr;
  w->view = nullptr;  // destroyed with the window
  gtk_main_quit();
}

// SIGINT or SIGTERM: close the window at once; the run is then stopped in order.
gboolean OnStopSignal(gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->toplevel != nullptr) gtk_widget_destroy(w->toplevel);
  return G_SOURCE_CONTINUE;
}

WebKitWebView* OnAutomationCreateWebView(WebKitAutomationSession*, gpointer data) {
  return static_cast<Window*>(data)->view;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationCreateWebView), data);
}

// Compiles the blocking rules into a filter; null (with a warning in the log) if that fails.
WebKitUserContentFilter* CompileBlockingFilter(const std::string& store_dir) {
  struct Pending {
    bool done = false;
    WebKitUserContentFilter* filter = nullptr;
    GError* error = nullptr;
  } pending;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_dir.c_str());
  GBytes* rules = g_bytes_new_static(kBlockEverythingRules, sizeof kBlockEverythingRules - 1);
  webkit_user_content_filter_store_save(
      store, "offline", rules, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &p->error);
        p->done = true;
      },
      &pending);
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  g_bytes_unref(rules);
  g_object_unref(store);
  if (pending.filter == nullptr) {
    std::fprintf(stderr, "marlin-bundler: could not set up the web view's load blocking: %s\n",
                 pending.error != nullptr ? pending.error->message : "unknown error");
    if (pending.error != nullptr) g_error_free(pending.error);
  }
  return pending.filter;
}

// A private temporary folder for the compiled filter, removed when the window closes.
class FilterStoreDir {
 public:
  FilterStoreDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = base / "marlin-window-XXXXXX";
    if (char* made = mkdtemp(pattern.data())) path_ = made;
  }
  ~FilterStoreDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The windows' icon: the installed one by its name, or else the embedded picture, when the
// toolkit can read SVG. Without either the window manager shows its default.
void SetWindowIcon() {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kAppId)) {
    gtk_window_set_default_icon_name(kAppId);
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr);
  if (loader == nullptr) return;
  gdk_pixbuf_loader_set_size(loader, 128, 128);
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(kAppIconSvg), kAppIconSvgSize,
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// Starts the toolkit; false, with a hint on stderr, when no display is available.
bool InitToolkit() {
  if (gtk_init_check(nullptr, nullptr)) return true;
  std::fprintf(stderr,
               "marlin-bundler: cannot open the window: no display is available (is DISPLAY "
               "set?). Run it from the command line instead:\n"
               "  %s\n",
               CommandLineSynopsis().c_str());
  return false;
}

// An ephemeral context: the page keeps no cookies, cache or storage on disk. Under the
// end-to-end tests it also lets the driver take over the window's view.
WebKitWebContext* NewWebContext(Window* w, bool webdriver) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (webdriver) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), w);
  }
  return context;
}

// The values the page starts with (StartValuesJson), set as window.marlinStart before its own
// script runs. The values go in as a JSON literal, so a folder name is data, never script.
void AddStartValues(WebKitUserContentManager* content, const WindowSettings& settings) {
  const std::string script = "Object.defineProperty(window, 'marlinStart', {value: Object.freeze(" +
                             StartValuesJson(settings) +
                             "), writable: false, configurable: false});";
  WebKitUserScript* start =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, start);
  webkit_user_script_unref(start);
}

// Routes each page function to OnScriptMessage; the page reaches them through its message
// handlers.
void BindPageFunctions(Window* w, WebKitUserContentManager* content) {
  for (size_t i = 0; i < std::size(kFunctionNames); ++i) {
    w->bindings[i] = {w, kFunctionNames[i]};
    const std::string signal =
        std::string("script-message-with-reply-received::") + kFunctionNames[i];
    g_signal_connect(content, signal.c_str(), G_CALLBACK(OnScriptMessage), &w->bindings[i]);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, kFunctionNames[i], nullptr);
  }
}

// No developer tools, no script-opened windows and no file access for the page.
WebKitSettings* NewViewSettings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  return settings;
}

// Adds the load blocking to the view's content, compiled in filter_dir; without a folder for it
// (or if compiling fails) the view runs without it.
void AddBlockingFilter(WebKitUserContentManager* content, const std::string& filter_dir) {
  if (filter_dir.empty()) return;
  if (WebKitUserContentFilter* filter = CompileBlockingFilter(filter_dir)) {
    webkit_user_content_manager_add_filter(content, filter);
    webkit_user_content_filter_unref(filter);
  }
}

// Folders dropped from a file manager. The web engine does not show the page the paths of
// dropped files (only their names), so the path is taken here from the drag's URI list and handed
// to the page with the drop's position: the page fills the field under it. The engine asks for
// the list while the drag moves over the view and again at the drop, so the path is delivered at
// whichever of the drop and its data comes last. These handlers run before the engine's own,
// which still finishes the drop.
void DeliverDroppedPath(Window* w) {
  if (!w->drop_pending || w->dragged_path.empty()) return;
  w->drop_pending = false;
  try {
    const nlohmann::json args = {w->dragged_path, w->drop_x, w->drop_y};
    const std::string script = "window.marlinDropPath && window.marlinDropPath(..." +
                               args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                               ");";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  } catch (const std::exception&) {
    // Out of memory: the drop is ignored.
  }
  w->dragged_path.clear();
}

void OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                        guint, gpointer user) {
  auto* w = static_cast<Window*>(user);
  // Whatever is dragged now replaces what an earlier drag that was not dropped here left.
  w->dragged_path.clear();
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  std::string path;
  for (gchar** uri = uris; *uri != nullptr && path.empty(); ++uri) {
    if (gchar* local = g_filename_from_uri(*uri, nullptr, nullptr)) {
      if (g_utf8_validate(local, -1, nullptr)) path = local;
      g_free(local);
    }
  }
  g_strfreev(uris);
  if (path.empty()) return;
  w->dragged_path = std::move(path);
  DeliverDroppedPath(w);
}

gboolean OnDragDrop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user) {
  auto* w = static_cast<Window*>(user);
  w->drop_pending = true;
  w->drop_x = x;
  w->drop_y = y;
  DeliverDroppedPath(w);
  return FALSE;
}

void ConnectViewSignals(Window* w) {
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(OnDragDataReceived), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(OnDragDrop), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(w->view, "create", G_CALLBACK(OnCreateWebView), w);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(OnContextMenu), w);
  g_signal_connect(w->view, "close", G_CALLBACK(OnViewClose), w);
}

// Creates the web view with its content manager: the page functions bound, the load blocking in
// place and the view's signals connected.
void CreateWebView(Window* w, WebKitWebContext* context, const std::string& filter_dir,
                   bool webdriver, const WindowSettings& start) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  BindPageFunctions(w, content);
  AddStartValues(content, start);
  WebKitSettings* settings = NewViewSettings();
  w->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", webdriver ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // Compiling the filter turns the main loop, so it comes after the view exists: the driver of
  // the end-to-end tests may connect as soon as the loop turns and ask for the view at once.
  // The filter is in place before the page is loaded.
  AddBlockingFilter(content, filter_dir);
  g_object_unref(content);
  ConnectViewSignals(w);
}

// The window is fixed-size: beside the size hints that GTK gives for a window that is not
// resizable (its least and its largest size are the same), the Motif hints that window managers
// read for their frame ask for no maximise button and no resizing, so that no frame offers a
// maximise that cannot work.
void OnToplevelRealize(GtkWidget* toplevel, gpointer) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  // With GDK_FUNC_ALL (GDK_DECOR_ALL) set, the other flags name what is taken away.
  gdk_window_set_functions(
      window, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_RESIZE | GDK_FUNC_MAXIMIZE));
  gdk_window_set_decorations(
      window, static_cast<GdkWMDecoration>(GDK_DECOR_ALL | GDK_DECOR_RESIZEH | GDK_DECOR_MAXIMIZE));
}

// Creates the top-level window around the view and connects its close and destroy signals.
void CreateToplevel(Window* w) {
  w->toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->toplevel), kTitle);
  // The content size is fixed: the view asks for exactly 360 x 420 and the window cannot be
  // resized or maximised.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), kContentWidth, kContentHeight);
  gtk_window_set_resizable(GTK_WINDOW(w->toplevel), FALSE);
  g_signal_connect_after(w->toplevel, "realize", G_CALLBACK(OnToplevelRealize), nullptr);
  gtk_container_add(GTK_CONTAINER(w->toplevel), GTK_WIDGET(w->view));
  g_signal_connect(w->toplevel, "delete-event", G_CALLBACK(OnDeleteEvent), w);
  g_signal_connect(w->toplevel, "destroy", G_CALLBACK(OnToplevelDestroy), w);
}

// While the main loop runs, SIGINT and SIGTERM close the window.
void WatchStopSignals(Window* w) {
  w->sigint_source = g_unix_signal_add(SIGINT, OnStopSignal, w);
  w->sigterm_source = g_unix_signal_add(SIGTERM, OnStopSignal, w);
}

// The window is gone. A run that is still going on is stopped in order before the process
// ends, so no unfinished part or staging folder is left behind.
void StopAfterWindowClosed(Window* w) {
  // From here on a further Ctrl-C or SIGTERM ends the process at once, as it would anywhere.
  g_source_remove(w->sigint_source);
  g_source_remove(w->sigterm_source);
  try {
    FinishFolderDialog(w, nullptr, "the window was closed");
  } catch (const std::exception&) {
  }
  bool running;
  {
    ProcessState& state = GlobalProcessState();
    std::lock_guard lock(state.mu);
    running = state.is_running;
  }
  if (running) AddLog("⛔ Window closed during a run: stopping it and cleaning up...");
  DismissCloseQuestion(w);
  w->runs.StopAndWait();
}

}  // namespace

int RunNativeWebviewGui(const WindowStart& start) {
  AddLog("🌐 Starting Native Marlin Bundler Mini GUI...");
  // Before the toolkit starts, so that the window's class is the application id.
  g_set_prgname(kAppId);
  if (!InitToolkit()) return 1;
  gdk_set_program_class(kAppId);
  SetWindowIcon();
  // The page is dark: the toolkit's own parts (the menus of its drop-downs, its dialogs) are
  // drawn dark too.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  const bool webdriver = std::getenv(kWebDriverEnv) != nullptr;

  Window w(GlobalProcessState());
  FilterStoreDir filter_dir;
  WebKitWebContext* context = NewWebContext(&w, webdriver);
  CreateWebView(&w, context, filter_dir.path(), webdriver, StartSettings(start));
  CreateToplevel(&w);
  WatchStopSignals(&w);

  webkit_web_view_load_html(w.view, kControlPageHtml, nullptr);
  gtk_widget_show_all(w.toplevel);
  gtk_main();

  StopAfterWindowClosed(&w);
  g_object_unref(context);
  return 0;
}

}  // namespace marlin
