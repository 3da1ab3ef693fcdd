#include "app/src/window_shell.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "app/src/system_open.h"
#include "base/src/data_folder.h"

namespace morvel_setlist_app_lib::window_shell {
namespace {

using morvel_base::Error;

constexpr const char* kGenerationKey = "morvel-page-generation";

// GLib callbacks are registered through GCallback, the type GLib itself casts them to.
template <typename F>
GCallback callback(F* function) {
  return reinterpret_cast<GCallback>(function);
}

// Owns one GLib object reference.
template <typename T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref<T>>;

struct CharsFree {
  void operator()(char* text) const { g_free(text); }
};
using OwnedChars = std::unique_ptr<char, CharsFree>;

// Runs `task` on the shell's thread (the default main context) at its next turn. Tasks run
// in the order they were posted: idle sources of one priority are dispatched first in,
// first out. Thread-safe.
void post_to_shell_thread(std::function<void()> task) {
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::uint64_t page_generation(WebKitWebView* view) {
  return reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(view), kGenerationKey));
}

void set_page_generation(WebKitWebView* view, std::uint64_t generation) {
  g_object_set_data(G_OBJECT(view), kGenerationKey,
                    reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(generation)));
}

// Where the answers of one page's calls go: the webview that made them, for as long as it
// shows that page, and what that page has been handed. One per page load, shared by the
// sinks of its calls. Holds the webview weakly, so a closed window simply drops late answers.
struct PageTarget {
  PageTarget(WebKitWebView* view, std::uint64_t generation_in) : generation(generation_in) {
    g_weak_ref_init(&weak_view, view);
  }
  ~PageTarget() { g_weak_ref_clear(&weak_view); }
  PageTarget(const PageTarget&) = delete;
  PageTarget& operator=(const PageTarget&) = delete;

  GWeakRef weak_view;
  const std::uint64_t generation;
  // Held while a delivery is encoded against the memo and queued for the shell's thread,
  // which hands the queue to the page in order: the page rebuilds each value from the ones
  // encoded before it. Taken after the lock of the call being answered (bridge.cpp).
  std::mutex mutex;
  page_memo::Memo memo;  // Guarded by mutex.
};

// Owns one floating or full GVariant reference.
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using OwnedVariant = std::unique_ptr<GVariant, VariantUnref>;

// The arguments of bridge::kReceiveFunction for `delivery`, as WebKit takes them. Built on
// the caller's thread, so the shell's thread only passes them on.
OwnedVariant receive_arguments(const bridge::PageDelivery& delivery) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  const std::string kind(delivery.kind);
  g_variant_builder_add(&builder, "{sv}", "kind", g_variant_new_string(kind.c_str()));
  g_variant_builder_add(&builder, "{sv}", "id",
                        g_variant_new_double(static_cast<double>(delivery.id)));
  const page_memo::Encoded& value = delivery.value;
  g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(value.text.c_str()));
  g_variant_builder_add(&builder, "{sv}", "same", g_variant_new_string(value.same.c_str()));
  g_variant_builder_add(&builder, "{sv}", "base", g_variant_new_int32(value.base));
  g_variant_builder_add(&builder, "{sv}", "store", g_variant_new_int32(value.store));
  return OwnedVariant(g_variant_ref_sink(g_variant_builder_end(&builder)));
}

bridge::Sink page_sink(std::shared_ptr<PageTarget> target) {
  return [target = std::move(target)](bridge::Delivery delivery) {
    std::optional<boost::json::value> replaced;  // Freed last, when the delivery is on its way.
    const std::lock_guard lock(target->mutex);
    std::shared_ptr<GVariant> arguments =  // Shared: std::function copies.
        receive_arguments(bridge::page_delivery(std::move(delivery), target->memo));
    replaced = target->memo.take_replaced();
    post_to_shell_thread([target, arguments = std::move(arguments)] {
      Owned<WebKitWebView> live(static_cast<WebKitWebView*>(g_weak_ref_get(&target->weak_view)));
      if (live == nullptr || page_generation(live.get()) != target->generation) {
        return;  // The window is gone or shows another page since the call.
      }
      webkit_web_view_call_async_javascript_function(
          live.get(), bridge::kReceiveFunction.data(),
          static_cast<gssize>(bridge::kReceiveFunction.size()), arguments.get(), nullptr, nullptr,
          nullptr, nullptr, nullptr);
    });
  };
}

// What the URI scheme handler serves: a copy owned by the web context.
struct Served {
  assets::Assets assets;
  std::string origin;  // "morvel://app"
  std::string content_security_policy;
};

void finish_request(WebKitURISchemeRequest* request, const Served& served, int status,
                    std::string_view mime, std::string body) {
  auto held = std::make_unique<std::string>(std::move(body));  // Freed with the bytes.
  const char* start = held->data();
  const std::size_t size = held->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      start, size, [](gpointer text) { delete static_cast<std::string*>(text); }, held.release());
  Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  // With headers of its own, WebKit takes the type from the Content-Type header, not from
  // set_content_type(); a style sheet without it is read as empty.
  const std::string content_type(mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              served.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // Takes `headers`.
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const Served& served = *static_cast<const Served*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = served.origin + "/";
  if (!uri.starts_with(prefix)) {
    finish_request(request, served, 404, "text/plain", {});
    return;
  }
  const OwnedChars path(
      g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
  std::string_view asset = path != nullptr ? std::string_view(path.get()) : std::string_view();
  if (asset.empty() || asset == "/") {
    asset = assets::kIndexPage;
  }
  Result<std::string> body = served.assets.read(asset);
  if (!body.has_value()) {
    finish_request(request, served, 404, "text/plain", {});
    return;
  }
  finish_request(request, served, 200, assets::content_type(asset), std::move(body).value());
}

// Where the webview keeps its own data (local storage of the page): a folder of its own in
// the platform's application-data directory; nothing is kept when there is none.
Owned<WebKitWebsiteDataManager> website_data(const Config& config) {
  const Result<std::filesystem::path> dir =
      morvel_base::data_folder::platform_data_dir(config.identifier);
  if (!dir.has_value()) {
    return Owned<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
  }
  const std::string data = (*dir / "webview").string();
  const std::string cache = (*dir / "webview-cache").string();
  return Owned<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
}

// The page scrolls on its own thread and at once, so what the window draws is where a tap
// lands: a smooth scroll runs on over frames after the page has moved its rows, and the
// engine's threaded scrolling draws a scroll position of its own while the page's thread is
// held up (a loaded machine, a scroll made while a frame is pending); both have drawn the
// current row a row or more away from where the page has it.
void scroll_where_drawn(WebKitSettings* settings) {
  webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
  static constexpr std::string_view kOff[] = {"ThreadedScrolling", "AsyncFrameScrolling",
                                              "AsyncOverflowScrolling", "ScrollAnimator",
                                              "MomentumScrollingAnimator"};
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view name = webkit_feature_get_identifier(feature);
    if (std::find(std::begin(kOff), std::end(kOff), name) != std::end(kOff)) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

// --- Native state ---

struct Shell::Loop {
  ~Loop() {
    for (const guint source : signal_sources) {
      g_source_remove(source);  // The signals' default actions hold again.
    }
    if (main_loop != nullptr) {
      g_main_loop_unref(main_loop);
    }
  }
  GMainLoop* main_loop = nullptr;  // Made by run().
  Owned<WebKitWebContext> context;
  std::vector<guint> signal_sources;  // SIGTERM's and SIGINT's, on the default main context.
  int exit_code = 0;
  bool exit_asked = false;    // An exit was let through; run() ends (or does not start).
  bool quit_waiting = false;  // A quit request came before run() set the handler.
};

struct Window::Native {
  GtkWidget* window = nullptr;    // Owned by GTK's list of toplevels; null once destroyed.
  WebKitWebView* view = nullptr;  // Owned by `window`.
  WebKitUserContentManager* manager = nullptr;  // Owned by `view`.
  std::uint64_t generation = 0;        // Bumped when a page load starts and when it commits.
  std::shared_ptr<PageTarget> target;  // Of the page that made the last call; may be older.
};

// The GTK signal handlers. `data` is always the Window they were connected for, except for
// on_quit_signal's, which is the Shell.
struct NativeCallbacks {
  // GLib's source for a Unix signal: the handler itself only wakes the main loop, which then
  // calls this like any other source.
  static gboolean on_quit_signal(gpointer data) {
    static_cast<Shell*>(data)->quit_requested();
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    Window& window = *static_cast<Window*>(data);
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    window.shell_.window_event(window, event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    Window& window = *static_cast<Window*>(data);
    WindowEvent event{WindowEvent::Kind::Focused};
    window.shell_.window_event(window, event);
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    Window& window = *static_cast<Window*>(data);
    disconnect(window);
    window.native_->window = nullptr;  // GTK is destroying it; ~Window must not.
    window.native_->view = nullptr;
    window.native_->manager = nullptr;
    window.shell_.window_destroyed(window);  // Deletes `window`.
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    Window& window = *static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
      // Answers to calls of the page that was shown before never reach the next one.
      set_page_generation(view, ++window.native_->generation);
    }
    if (event == WEBKIT_LOAD_STARTED) {
      window.shell_.page_load(window, PageLoad::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      window.shell_.page_load(window, PageLoad::Finished);
    }
  }

  // The engine's process that drew the page is gone (it crashed, or the system ended it):
  // the window would keep its last frame and take no click. Recovered on the next turn of
  // the loop, outside the engine's own signal emission.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      return;  // Ended on purpose by this application.
    }
    Window& window = *static_cast<Window*>(data);
    window.shell_.page_process_ended(window);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    const Window& window = *static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No window of the engine's own: one of the configured pages goes to the user's browser.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && webkit_navigation_action_is_user_gesture(action) &&
          window.shell_.opens_in_browser(uri)) {
        (void)system_open::open(uri);  // A failure leaves the page as it is.
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && std::string_view(uri).starts_with("blob:")) {
      // Only the page's own scripts make blob addresses: the file the page hands the user
      // (a personal package) is saved where the user picks (on_decide_destination), never
      // shown in place of the page.
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    if (uri == nullptr || !window.shell_.is_own_page(uri)) {
      webkit_policy_decision_ignore(decision);  // The window shows nothing but the app.
      return TRUE;
    }
    return FALSE;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", callback(&on_decide_destination), data);
  }

  // The user picks where a file of the page goes, in the desktop's own save dialog over the
  // window (it asks before replacing a file); cancelling it cancels the download.
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    const Window& window = *static_cast<Window*>(data);
    GtkWindow* parent =
        window.native_->window != nullptr ? GTK_WINDOW(window.native_->window) : nullptr;
    const Owned<GtkFileChooserNative> chooser(gtk_file_chooser_native_new(
        "Bestand bewaren", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Bewaren", "_Annuleren"));
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser.get());
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (suggested != nullptr) {
      gtk_file_chooser_set_current_name(files, suggested);
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT) {
      webkit_download_cancel(download);
      return TRUE;
    }
    const OwnedChars destination(gtk_file_chooser_get_uri(files));
    if (destination == nullptr) {
      webkit_download_cancel(download);
      return TRUE;
    }
    webkit_download_set_allow_overwrite(download, TRUE);  // The dialog asked already.
    webkit_download_set_destination(download, destination.get());
    return TRUE;
  }

  // The window shows the app and nothing of a browser: no menu of the engine's own (back,
  // forward, reload) on a right click. The page still gets its contextmenu event first.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    Window& window = *static_cast<Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      return;
    }
    const OwnedChars text(jsc_value_to_string(value));
    if (text == nullptr) {
      return;
    }
    window.shell_.page_message(window, text.get());
  }

  static void disconnect(Window& window) {
    Window::Native& native = *window.native_;
    g_signal_handlers_disconnect_by_data(native.manager, &window);
    g_signal_handlers_disconnect_by_data(native.view, &window);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(native.view), &window);
    g_signal_handlers_disconnect_by_data(native.window, &window);
  }

  static void connect(Window& window) {
    Window::Native& native = *window.native_;
    g_signal_connect(native.window, "delete-event", callback(&on_delete), &window);
    g_signal_connect(native.window, "focus-in-event", callback(&on_focus_in), &window);
    g_signal_connect(native.window, "destroy", callback(&on_destroy), &window);
    g_signal_connect(native.view, "load-changed", callback(&on_load_changed), &window);
    g_signal_connect(native.view, "decide-policy", callback(&on_decide_policy), &window);
    g_signal_connect(native.view, "web-process-terminated", callback(&on_web_process_terminated),
                     &window);
    g_signal_connect(native.view, "context-menu", callback(&on_context_menu), &window);
    g_signal_connect(webkit_web_view_get_context(native.view), "download-started",
                     callback(&on_download_started), &window);
    const std::string signal = "script-message-received::" + std::string(bridge::kMessageHandler);
    g_signal_connect(native.manager, signal.c_str(), callback(&on_script_message), &window);
  }
};

// --- Window ---

Window::Window(Shell& shell, std::string label, std::string page)
    : shell_(shell),
      label_(std::move(label)),
      page_(std::move(page)),
      native_(std::make_unique<Native>()) {}

Window::~Window() {
  if (native_->window != nullptr) {
    NativeCallbacks::disconnect(*this);
    gtk_widget_destroy(native_->window);
  }
}

void Window::show() { gtk_widget_show(native_->window); }
void Window::hide() { gtk_widget_hide(native_->window); }
void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(native_->window)); }
void Window::focus() { gtk_window_present(GTK_WINDOW(native_->window)); }

void Window::set_skip_taskbar(bool skip) {
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(native_->window), skip ? TRUE : FALSE);
}

void Window::request_close() { gtk_window_close(GTK_WINDOW(native_->window)); }

bool Window::visible() const { return gtk_widget_get_visible(native_->window) != FALSE; }

bool Window::focused() const { return gtk_window_is_active(GTK_WINDOW(native_->window)) != FALSE; }

void Window::evaluate(std::string_view script) {
  webkit_web_view_evaluate_javascript(native_->view, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void Window::recover(int in_row) {
  const std::string page_uri = shell_.origin() + "/" + page_;
  const std::string again = page_recovery::reload_uri(page_uri, in_row);
  if (!page_recovery::CrashCount::gives_up(in_row)) {
    webkit_web_view_load_uri(native_->view, again.c_str());
    return;
  }
  // Shown under an address of the app's own, so its STOP UITVOER reaches the bridge.
  const std::string html = page_recovery::gave_up_page(in_row, again);
  const std::string shown = shell_.origin() + "/recovery.html";
  webkit_web_view_load_alternate_html(native_->view, html.c_str(), shown.c_str(), shown.c_str());
}

// --- Handle ---

void Handle::post(std::function<void(Shell&)> task) const {
  post_to_shell_thread([target = target_, task = std::move(task)] {
    if (target->shell != nullptr) {
      task(*target->shell);
    }
  });
}

bool Handle::on_shell_thread() const {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

// --- Shell ---

Shell::Shell(Context context, Hooks hooks)
    : config_(std::move(context.config)),
      assets_(std::move(context.assets)),
      hooks_(std::move(hooks)),
      target_(std::make_shared<Handle::Target>()),
      loop_(std::make_unique<Loop>()) {
  target_->shell = this;
}

Shell::~Shell() {
  target_->shell = nullptr;
  windows_.clear();  // Before the web context they use goes with loop_.
}

Result<std::unique_ptr<Shell>> Shell::build(Context context, Hooks hooks) {
  g_set_application_name(context.config.product_name.c_str());
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return Error("er is geen beeldscherm om het appvenster op te tonen");
  }
  std::unique_ptr<Shell> shell(new Shell(std::move(context), std::move(hooks)));
  for (const int signal : {SIGTERM, SIGINT}) {
    shell->loop_->signal_sources.push_back(
        g_unix_signal_add(signal, &NativeCallbacks::on_quit_signal, shell.get()));
  }

  Owned<WebKitWebsiteDataManager> data = website_data(shell->config_);
  shell->loop_->context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* web = shell->loop_->context.get();
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto served = std::make_unique<Served>(
      Served{shell->assets_, shell->origin(), shell->config_.content_security_policy});
  webkit_web_context_register_uri_scheme(
      web, shell->config_.scheme.c_str(), &serve_asset, served.release(),
      [](gpointer served_data) { delete static_cast<Served*>(served_data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, shell->config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              shell->config_.scheme.c_str());

  for (const WindowConfig& window : shell->config_.windows) {
    TRY(shell->create_window(window));
  }
  if (shell->hooks_.setup) {
    TRY(shell->hooks_.setup(*shell));
  }
  return shell;
}

int Shell::run(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  if (loop_->quit_waiting) {
    loop_->quit_waiting = false;
    quit_requested();
  }
  if (loop_->exit_asked) {
    return loop_->exit_code;
  }
  loop_->main_loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_->main_loop);
  return loop_->exit_code;
}

Window* Shell::window(std::string_view label) {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

Result<Window*> Shell::create_window(const WindowConfig& config) {
  if (windows_.contains(config.label)) {
    return Error("Er is al een appvenster " + config.label);
  }
  std::unique_ptr<Window> window(new Window(*this, config.label, config.page));
  Window::Native& native = *window->native_;

  native.manager = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      std::string(bridge::user_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(native.manager, script);
  webkit_user_script_unref(script);  // A boxed type, not a GObject; the manager keeps it.
  webkit_user_content_manager_register_script_message_handler(
      native.manager, std::string(bridge::kMessageHandler).c_str());

  Owned<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  scroll_where_drawn(settings.get());

  native.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                             loop_->context.get(), "user-content-manager",
                                             native.manager, "settings", settings.get(), nullptr));
  g_object_unref(native.manager);  // The view keeps it.

  native.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(native.window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(native.window), config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(native.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(native.window), GTK_WIDGET(native.view));
  gtk_widget_show(GTK_WIDGET(native.view));  // The window itself stays hidden.

  NativeCallbacks::connect(*window);
  const std::string uri = origin() + "/" + config.page;
  webkit_web_view_load_uri(native.view, uri.c_str());

  Window* created = window.get();
  windows_.emplace(config.label, std::move(window));
  return created;
}

void Shell::request_exit(std::optional<int> code) {
  RunEvent event{RunEvent::Kind::ExitRequested, code};
  if (on_run_event_) {
    on_run_event_(*this, event);
  }
  if (event.prevent_exit) {
    return;
  }
  loop_->exit_code = code.value_or(0);
  loop_->exit_asked = true;
  if (loop_->main_loop != nullptr) {
    g_main_loop_quit(loop_->main_loop);
  }
}

void Shell::reopen() {
  RunEvent event{RunEvent::Kind::Reopen, std::nullopt};
  if (on_run_event_) {
    on_run_event_(*this, event);
  }
}

void Shell::quit_requested() {
  if (!on_run_event_) {
    loop_->quit_waiting = true;
    return;
  }
  RunEvent event{RunEvent::Kind::QuitRequested, std::nullopt};
  on_run_event_(*this, event);
}

std::string Shell::origin() const { return config_.scheme + "://" + config_.host; }

bool Shell::is_own_page(std::string_view uri) const {
  const std::string prefix = origin() + "/";
  return uri.starts_with(prefix);
}

bool Shell::opens_in_browser(std::string_view uri) const {
  for (const std::string& page : config_.browser_pages) {
    if (uri == page) {
      return true;
    }
  }
  return false;
}

void Shell::window_event(Window& window, WindowEvent& event) {
  if (hooks_.window_event) {
    hooks_.window_event(window, event);
  }
}

void Shell::window_destroyed(Window& window) {
  WindowEvent event{WindowEvent::Kind::Destroyed};
  window_event(window, event);
  windows_.erase(window.label());
  if (windows_.empty()) {
    request_exit(std::nullopt);
  }
}

void Shell::page_load(Window& window, PageLoad event) {
  if (hooks_.page_load) {
    hooks_.page_load(window, event);
  }
}

void Shell::page_process_ended(Window& window) {
  const int in_row = window.crashes_.record(page_recovery::CrashCount::Clock::now());
  handle().post([label = window.label(), in_row](Shell& shell) {
    if (Window* live = shell.window(label)) {
      live->recover(in_row);
    }
  });
}

void Shell::page_message(Window& window, std::string_view message) {
  const char* uri = webkit_web_view_get_uri(window.native_->view);
  if (uri == nullptr || !is_own_page(uri)) {
    return;  // Only the app's own page may give commands.
  }
  Window::Native& native = *window.native_;
  if (native.target == nullptr || native.target->generation != native.generation) {
    native.target = std::make_shared<PageTarget>(native.view, native.generation);
  }
  bridge::dispatch(message, hooks_.commands, page_sink(native.target), &window);
}

}  // namespace morvel_setlist_app_lib::window_shell
