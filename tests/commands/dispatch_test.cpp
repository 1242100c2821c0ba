// The command binding through dispatch_command on the headless platform:
// name matching, the table's shape, argument reading and its messages, the
// answers, and the commands answered in the shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "desktop/tray_state.h"
#include "lib/commands/binding.h"
#include "lib/commands/command_table.h"
#include "lib/commands/dispatch.h"
#include "manifest/app_config.h"
#include "platform/credstore/memory_credential_store.h"
#include "platform/headless/headless_platform.h"
#include "platform/log.h"
#include "util/encoding.h"
#include "recording/mod.h"

namespace quorlin::shell::commands {
namespace {

using platform::Bytes;
using platform::CommandBody;
using platform::Json;
using platform::OrderedJson;

// The page address given as the calling webview's URL in every call that make_call builds.
constexpr std::string_view kPage = "https://quorlin-app.localhost/";

// Records what one call's responder saw. handled comes from dispatch_command's return, while
// answers, ok, value and answered_on are written by the responder, so a command that never answers
// leaves answers at 0.
struct Outcome {
  bool handled = false;
  int answers = 0;
  bool ok = false;
  OrderedJson value;
  // The thread the last answer came from, compared with main_thread_ to tell main-thread answers
  // from task answers.
  std::thread::id answered_on;

  // The rejection message, or the resolved value as JSON text.
  std::string text() const { return ok || !value.is_string() ? value.dump() : value.get<std::string>(); }
};

// State written by the platform's observer callbacks, which may run off the test thread, so every
// access takes mu. It is shared_ptr-owned because the callbacks capture a copy of the pointer.
struct Observed {
  std::mutex mu;
  std::vector<std::pair<std::string, OrderedJson>> events;
  // Counts exits that asked for a restart; exits without restart are not counted.
  int restarts = 0;
};

// Fixture that owns a headless platform with the managed states the commands look up, captures the
// main thread's id and collects log lines. Calls can be run through dispatch_command and waited on
// until every task has settled.
class CommandsTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so root_ and observed_ are ready before options()
  // reads them for platform_. The three managed states registered here are what the command tests
  // reach; MissingManagedStateRejects builds a platform without them.
  CommandsTest() : observed_(std::make_shared<Observed>()), platform_(options(observed_, root_)) {
    app().manage(std::make_shared<manifest::AppConfiguration>(manifest::build_app_configuration()));
    app().manage(std::make_shared<recording::RecordingManager>());
    app().manage<platform::CredentialStore>(std::make_shared<platform::MemoryCredentialStore>());
    // The id comes from running a lambda on the platform's main thread, so answered_on can later
    // be compared against it.
    main_thread_ = *platform_.on_main([] { return std::this_thread::get_id(); });
    // Logging is reset before starting, so an earlier test's configuration or sinks do not carry
    // over. Stdout is off, so only the sink below sees records.
    platform::log::reset_for_tests();
    platform::log::LogConfig config;
    config.to_stdout = false;
    EXPECT_TRUE(platform::log::start(config));
    // Each record is stored as "target|message". The sink may be called from whichever thread
    // logs, so it locks log_mu_.
    platform::log::add_sink([this](const platform::log::Record& r, std::string_view) {
      std::lock_guard lock(log_mu_);
      logs_.push_back(r.target + "|" + r.message);
    });
  }

  // Stops the platform before tearing down logging and removing the directory. This way no
  // platform thread is still running against them.
  ~CommandsTest() override {
    platform_.stop();
    platform::log::reset_for_tests();
    // A process-wide flag that FixedAnswersAndTrayPopoverFlag sets. Clearing it keeps one test's
    // popover state out of the next.
    desktop::TRAY_POPOVER_VISIBLE = false;
    // The error_code overload keeps remove_all from throwing inside a destructor when the
    // directory is absent or cannot be removed.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Builds the platform options: fixed app info, app directories under the per-test root, and
  // observer callbacks. The callbacks append every emitted event's name and payload (the second
  // argument is ignored) and count restart exits.
  static platform::HeadlessPlatform::Options options(const std::shared_ptr<Observed>& observed,
                                                     const std::filesystem::path& root) {
    platform::HeadlessPlatform::Options o;
    o.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
    o.app.dirs = platform::AppDirs::under_root(root);
    o.observer.on_emit = [observed](const std::string& name, const std::optional<std::string>&,
                                    const OrderedJson& payload) {
      std::lock_guard lock(observed->mu);
      observed->events.emplace_back(name, payload);
    };
    o.observer.on_exit = [observed](int, bool restart) {
      std::lock_guard lock(observed->mu);
      if (restart) ++observed->restarts;
    };
    return o;
  }

  // Hands out the platform's app handle, used both to register managed state and to dispatch.
  platform::AppHandle app() const { return platform_.app(); }

  // Builds a call as if sent from the webview labelled "main" at kPage. Its responder writes into
  // out under mu, and both are shared_ptrs captured by the responder, so they stay alive however
  // long a task holds it.
  platform::CommandCall make_call(std::string name, CommandBody body, const std::shared_ptr<Outcome>& out,
                                  const std::shared_ptr<std::mutex>& mu) {
    return platform::CommandCall(std::move(name), platform::WebviewInfo{"main", "main", std::string(kPage)},
                                 std::move(body), platform::Responder([out, mu](bool ok, OrderedJson value) {
                                   std::lock_guard lock(*mu);
                                   ++out->answers;
                                   out->ok = ok;
                                   out->value = std::move(value);
                                   out->answered_on = std::this_thread::get_id();
                                 }));
  }

  // Dispatches on the main thread and waits until every task has finished.
  Outcome invoke_body(const std::string& name, CommandBody body) {
    // out and mu are heap-owned because the responder may run on a task thread after
    // dispatch_command has returned.
    auto out = std::make_shared<Outcome>();
    auto mu = std::make_shared<std::mutex>();
    platform::CommandCall call = make_call(name, std::move(body), out, mu);
    platform::AppHandle handle = app();
    // handled only says dispatch_command recognised the name; it is true as well for a call that
    // is later rejected.
    out->handled = *platform_.on_main([&] { return dispatch_command(handle, call); });
    // Waiting for every task matters for task commands, whose answer would otherwise arrive after
    // out had been copied.
    EXPECT_TRUE(platform_.settle());
    // The responder writes under the same mutex, so the copy is taken under it.
    std::lock_guard lock(*mu);
    return *out;
  }
  // The body is parsed as a JSON value and passed as such. The default "{}" gives an empty object,
  // so a call with no arguments still has a map to read from.
  Outcome invoke(const std::string& name, std::string_view body_json = "{}") {
    return invoke_body(name, CommandBody(Json::parse(body_json)));
  }
  // As a page sends it: the arguments as text, read by the bridge's reader.
  Outcome invoke_text(const std::string& name, std::string_view body_json) {
    // If the reader refuses the text, the failure shows as an expectation failure and a default
    // Outcome is returned (not handled, no answers).
    Result<platform::JsonArgs> args = platform::read_args(name, body_json);
    EXPECT_TRUE(args.ok()) << args.error();
    if (!args) return Outcome{};
    return invoke_body(name, CommandBody(std::move(args).value()));
  }

  // Returns a copy taken under log_mu_, so the caller can search it while logging continues.
  std::vector<std::string> logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }

  // Made unique by process id and test name, so concurrent runs and separate tests never share a
  // directory. It is declared first so that options() can use it while platform_ is built.
  std::filesystem::path root_ = std::filesystem::temp_directory_path() /
                                ("quorlin-commands-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Shared with the observer callbacks, which keep their own copy of the pointer.
  std::shared_ptr<Observed> observed_;
  platform::HeadlessPlatform platform_;
  // Set once in the constructor from the main thread itself.
  std::thread::id main_thread_;
  // Guards logs_ against the log sink running on other threads.
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

// Builds the full argument-error text. For example, args_error("count", "set_badge_count",
// "invalid type: null, expected i32") gives "invalid args `count` for command `set_badge_count`:
// invalid type: null, expected i32".
std::string args_error(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}
// The reason for an absent key names the command and key again. For example, missing("count",
// "set_badge_count") puts "command set_badge_count missing required key count" after the prefix.
std::string missing(std::string_view key, std::string_view command) {
  return args_error(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}
// The text a command gives when it asks for a named argument but the call carried a bytes payload.
std::string bytes_refused(std::string_view key, std::string_view command) {
  return args_error(key, command,
                    "command " + std::string(command) + " expected a value for key " + std::string(key) +
                        " but the IPC call used a bytes payload");
}

// ---------------------------------------------------------------------------
// The table

TEST(CommandTable, HasEveryCommandOnceOnItsThread) {
  // The sixteen commands expected to run as tasks, with the forty-nine main-thread ones below. The
  // two size asserts check the lists themselves, since a typo or duplicate would silently shrink a
  // set. With 16 + 49 = 65 equal to the table size, every row must fall in exactly one list.
  const std::set<std::string_view> tasks = {
      "open_new_window", "open_oauth_window", "open_popup_window", "open_internal_window",
      "open_workspace_window", "open_focus_window", "restore_focus_windows", "recording_stop",
      "recording_upload", "recording_request_system_audio", "recording_request_screen_permission",
      "recording_request_mic_permission", "recording_detect_meeting", "recording_caption_model_download",
      "pick_attachment_files", "check_for_updates_native"};
  const std::set<std::string_view> mains = {
      "open_settings_window", "get_focus_windows", "remove_focus_window", "update_focus_window_bounds",
      "get_main_window_path", "save_main_window_path", "save_update_restart_path", "take_update_restart_path",
      "sync_organization_slug", "get_synced_organization_slug", "show_nubbo_companion", "hide_nubbo_companion",
      "set_nubbo_companion_enabled", "get_nubbo_companion_settings", "set_nubbo_companion_geometry",
      "credential_store_read", "credential_store_write", "credential_account_removal_begin",
      "credential_account_removal_complete", "recording_start", "recording_pause", "recording_resume",
      "recording_set_live_captions", "recording_update_template", "recording_update_link", "recording_get_state",
      "recording_list_local", "recording_delete_local", "recording_get_support", "recording_check_permissions",
      "recording_list_mic_devices", "recording_system_audio_status", "recording_open_privacy_settings",
      "set_tray_title", "set_badge_count", "clear_badge_count", "update_badge_count", "notify_with_link",
      "show_share_sheet", "open_windows_app_menu", "set_windows_menu_bar_visible", "show_tray_popover_command",
      "hide_tray_popover_command", "check_spelling", "is_tray_popover_visible", "native_glass_supported",
      "recording_caption_model_status", "frontend_boot_ready", "relaunch_after_update"};
  ASSERT_EQ(tasks.size(), 16u);
  ASSERT_EQ(mains.size(), 49u);

  const auto table = command_table();
  EXPECT_EQ(table.size(), 65u);
  std::set<std::string_view> seen;
  std::size_t main_count = 0;
  std::size_t task_count = 0;
  // Every row needs a unique name, and find_command must return a pointer to that very row, not an
  // equal copy. Any thread other than Main counts as a task. The failure messages say where the
  // row was expected to run instead.
  for (const CommandSpec& spec : table) {
    EXPECT_TRUE(seen.insert(spec.name).second) << "twice: " << spec.name;
    EXPECT_EQ(find_command(spec.name), &spec);
    if (spec.thread == Thread::Main) {
      ++main_count;
      EXPECT_TRUE(mains.count(spec.name)) << spec.name << " should run as a task";
    } else {
      ++task_count;
      EXPECT_TRUE(tasks.count(spec.name)) << spec.name << " should run on the main thread";
    }
  }
  EXPECT_EQ(main_count, 49u);
  EXPECT_EQ(task_count, 16u);
}

TEST(CommandTable, RowsListParametersInReadingOrder) {
  // Renders a row's parameters in order. A supplied parameter, which is not read from the body,
  // shows as its kind's integer in angle brackets; a named one shows as its JSON name. For
  // example, show_tray_popover_command has one supplied parameter and nothing read from the body.
  auto shape = [](std::string_view name) {
    std::string out;
    for (const Param& p : find_command(name)->params) {
      if (!out.empty()) out += ",";
      out += p.supplied ? "<" + std::to_string(static_cast<int>(*p.supplied)) + ">" : std::string(p.json_name);
    }
    return out;
  };
  EXPECT_EQ(shape("update_focus_window_bounds"), "<0>,windowId,x,y,width,height");
  EXPECT_EQ(shape("notify_with_link"), "<0>,notificationId,title,body,icon,sound");
  EXPECT_EQ(shape("credential_account_removal_begin"), "<0>,expectedRevision,accountId,loginFamilyId,operationId");
  EXPECT_EQ(shape("recording_upload"), "<0>,<3>,id,auth");
  EXPECT_EQ(shape("show_share_sheet"), "<1>,url,x,y,width,height");
  EXPECT_EQ(shape("show_tray_popover_command"), "<0>");
  // The row for the update relaunch never replies, which
  // RelaunchAfterUpdateRestartsWithoutAnswering checks from the answer side.
  EXPECT_EQ(find_command("relaunch_after_update")->reply, Reply::Never);
}

// ---------------------------------------------------------------------------
// Name matching

TEST_F(CommandsTest, OnlyExactNamesAreHandled) {
  // The name itself is 22 characters, so the length 23 keeps a trailing NUL inside the string.
  // Matching must compare the whole length, not stop at the NUL.
  const std::string with_nul("native_glass_supported\0", 23);
  // Near-misses: changed case, a leading or trailing space, a prefix, a longer name, the empty
  // name and the embedded NUL. None may be handled, and none may be answered at all.
  for (const std::string& name : {std::string("Native_glass_supported"), std::string("native_glass_supported "),
                                  std::string(" native_glass_supported"), std::string("native_glass"),
                                  std::string("native_glass_supported_x"), std::string("Set_tray_title"),
                                  std::string("set_tray"), std::string(""), with_nul}) {
    Outcome o = invoke(name);
    EXPECT_FALSE(o.handled) << name;
    EXPECT_EQ(o.answers, 0) << name;
  }
  // The exact name is handled and answered exactly once.
  Outcome o = invoke("native_glass_supported");
  EXPECT_TRUE(o.handled);
  EXPECT_EQ(o.answers, 1);
}

// Every command that reads named arguments refuses a bytes body at its first
// one, answering once from its own thread (task commands from the runtime).
TEST_F(CommandsTest, EveryCommandWithArgumentsRefusesABytesBody) {
  std::size_t checked = 0;
  for (const CommandSpec& spec : command_table()) {
    // Finds the first parameter read from the body, skipping supplied ones. Rows with no such
    // parameter are skipped, and 30 is the number of rows left.
    const Param* first = nullptr;
    for (const Param& p : spec.params) {
      if (!p.supplied) {
        first = &p;
        break;
      }
    }
    if (first == nullptr) continue;
    ++checked;
    // A bytes payload, whatever its contents, must be refused at the first named key before any
    // operation runs.
    Outcome o = invoke_body(std::string(spec.name), CommandBody(Bytes{0x7b, 0x7d}));
    EXPECT_TRUE(o.handled) << spec.name;
    EXPECT_EQ(o.answers, 1) << spec.name;
    EXPECT_EQ(o.text(), bytes_refused(first->json_name, spec.name));
    // Main-thread rows must answer on the main thread, and task rows anywhere else, even when they
    // only refuse an argument.
    EXPECT_EQ(o.answered_on == main_thread_, spec.thread == Thread::Main) << spec.name;
  }
  EXPECT_EQ(checked, 30u);
}

// ---------------------------------------------------------------------------
// Argument reading, through the real commands. An accepted argument lets the
// call reach its operation, which answers with its own rejection (or, where
// the expected text is "null", resolves).

struct ArgCase {
  // The command is dispatched by name through the real table.
  std::string command;
  std::string body;
  // "null" marks a call that resolves with a null value instead of being rejected.
  std::string expected;  // the rejection message
};

// A rejection from the operation itself, such as the one recording_start gives on the headless
// platform, shows the arguments were accepted. This is because arguments are read before the
// operation runs.
TEST_F(CommandsTest, ArgumentKindsAndMessages) {
  const std::string kNotSupported = "recording is not supported on this device (platform)";
  // Both u32 extremes, 0 and 4294967295, pass. With no stored window of that id there is nothing
  // to change, so the call resolves null.
  const std::string bounds_ok = "null";  // no stored window of that id: nothing to change
  // Worked bounds: 2147483648 is one past the i32 maximum and -2147483649 one below its minimum.
  // 3.0 and 3e0 are floats even though whole, and both are echoed as `3.0`. Keys are
  // case-sensitive ("Count" counts as absent), extra keys are ignored, and an array body supplies
  // no named keys. A snake_case spelling of a camelCase key is simply absent, so an optional
  // argument spelled that way reads as not given.
  const ArgCase cases[] = {
      // 32-bit integers
      {"set_badge_count", "{}", missing("count", "set_badge_count")},
      {"set_badge_count", R"({"count":2147483648})",
       args_error("count", "set_badge_count", "invalid value: integer `2147483648`, expected i32")},
      {"set_badge_count", R"({"count":-2147483649})",
       args_error("count", "set_badge_count", "invalid value: integer `-2147483649`, expected i32")},
      {"set_badge_count", R"({"count":3.5})",
       args_error("count", "set_badge_count", "invalid type: floating point `3.5`, expected i32")},
      {"set_badge_count", R"({"count":3.0})",
       args_error("count", "set_badge_count", "invalid type: floating point `3.0`, expected i32")},
      {"set_badge_count", R"({"count":3e0})",
       args_error("count", "set_badge_count", "invalid type: floating point `3.0`, expected i32")},
      {"set_badge_count", R"({"count":"12"})",
       args_error("count", "set_badge_count", R"(invalid type: string "12", expected i32)")},
      {"set_badge_count", R"({"count":null})",
       args_error("count", "set_badge_count", "invalid type: null, expected i32")},
      {"set_badge_count", R"({"Count":1})", missing("count", "set_badge_count")},
      {"set_badge_count", R"({"count":-1})", "null"},
      {"set_badge_count", R"({"count":2147483647,"title":"x"})", "null"},
      {"set_badge_count", R"([5])", missing("count", "set_badge_count")},
      // 32-bit unsigned integers
      {"update_focus_window_bounds", R"({"windowId":"focus-0","x":1,"y":2,"width":-1,"height":4})",
       args_error("width", "update_focus_window_bounds", "invalid value: integer `-1`, expected u32")},
      {"update_focus_window_bounds", R"({"windowId":"focus-0","x":-1,"y":-2,"width":4294967295,"height":0})",
       bounds_ok},
      {"update_focus_window_bounds", R"({"windowId":"focus-0","x":1,"y":2,"width":4294967296,"height":4})",
       args_error("width", "update_focus_window_bounds", "invalid value: integer `4294967296`, expected u32")},
      // 64-bit floats
      {"set_nubbo_companion_geometry", R"({"width":1,"height":2.5,"x":-3})", missing("y", "set_nubbo_companion_geometry")},
      {"set_nubbo_companion_geometry", R"({"width":1,"height":2.5,"x":-3,"y":"4"})",
       args_error("y", "set_nubbo_companion_geometry", R"(invalid type: string "4", expected f64)")},
      {"set_nubbo_companion_geometry", R"({"width":1,"height":2.5,"x":-3,"y":4})",
       "companion window not found"},
      // strings, bools, optionals
      {"notify_with_link", "{}", missing("notificationId", "notify_with_link")},
      {"notify_with_link", R"({"notificationId":"n","title":"t"})", "null"},
      {"notify_with_link", R"({"notificationId":"n","title":"t","body":5})",
       args_error("body", "notify_with_link", "invalid type: integer `5`, expected a string")},
      {"set_tray_title", R"({"title":null})", "Tray icon is not available"},
      {"hide_nubbo_companion", R"({"shouldDisable":"yes"})",
       args_error("shouldDisable", "hide_nubbo_companion", R"(invalid type: string "yes", expected a boolean)")},
      {"hide_nubbo_companion", R"({"should_disable":"yes"})", "null"},
      {"set_nubbo_companion_enabled", R"({"enabled":null})",
       args_error("enabled", "set_nubbo_companion_enabled", "invalid type: null, expected a boolean")},
      {"open_focus_window", R"({"path":"/notes"})", missing("title", "open_focus_window")},
      {"open_popup_window", R"({"url":"notes/abc"})", "Invalid external URL"},
      // JSON object
      {"credential_store_write", R"({"data":[]})",
       args_error("data", "credential_store_write", "invalid type: sequence, expected a map")},
      {"credential_store_write", R"({"expectedRevision":7,"data":{}})",
       args_error("expectedRevision", "credential_store_write", "invalid type: integer `7`, expected a string")},
      // records
      {"recording_upload", R"({"auth":{}})", missing("id", "recording_upload")},
      {"recording_upload", R"({"id":"r","auth":{"apiBaseUrl":"https://x"}})",
       args_error("auth", "recording_upload", "missing field `accessToken`")},
      {"recording_upload", R"({"id":"r","auth":{"accessToken":"t"}})",
       args_error("auth", "recording_upload", "missing field `apiBaseUrl`")},
      {"recording_upload", R"({"id":"r","auth":{"accessToken":1,"apiBaseUrl":2}})",
       args_error("auth", "recording_upload", "invalid type: integer `1`, expected a string")},
      {"recording_upload", R"({"id":"r","auth":["t","u"]})",
       args_error("auth", "recording_upload", "invalid length 2, expected struct UploadAuth with 3 elements")},
      {"recording_upload", R"({"id":"r","auth":["t","u",null,"x"]})",
       args_error("auth", "recording_upload", "invalid length 4, expected fewer elements in array")},
      {"recording_upload", R"({"id":"r","auth":null})",
       args_error("auth", "recording_upload", "invalid type: null, expected struct UploadAuth")},
      {"recording_upload", R"({"id":"r","auth":["t","u",null]})", "Invalid API address"},
      {"recording_upload", R"({"id":"r","auth":{"accessToken":"t","apiBaseUrl":"u","organizationId":null,"x":1}})",
       "Invalid API address"},
      {"recording_start", R"({"options":"x"})",
       args_error("options", "recording_start", R"(invalid type: string "x", expected struct StartOptions)")},
      {"recording_start", R"({"options":{"liveCaptions":"yes"}})",
       args_error("options", "recording_start", R"(invalid type: string "yes", expected a boolean)")},
      {"recording_start", R"({"options":[null,null,null,null,null,null,null,null]})",
       args_error("options", "recording_start", "invalid length 8, expected struct StartOptions with 9 elements")},
      {"recording_start", R"({"options":[null,null,null,null,null,null,null,null,null,null]})",
       args_error("options", "recording_start", "invalid length 10, expected fewer elements in array")},
      // members are read in ascending byte order: the first faulty one speaks
      {"recording_start", R"({"options":{"summaryTemplate":1,"eventId":2}})",
       args_error("options", "recording_start", "invalid type: integer `2`, expected a string")},
      {"recording_start", R"({"options":null})", kNotSupported},
      {"recording_start", "{}", kNotSupported},
      {"recording_start", R"({"options":{"eventContext":null}})", kNotSupported},
      {"recording_start", R"({"options":[null,null,null,null,{"a":1},null,false,null,""]})", kNotSupported},
      {"recording_start",
       R"({"options":{"eventId":"e","moduleType":"m","moduleId":"i","micDeviceId":"d","eventContext":5,)"
       R"("summaryTemplate":"s","liveCaptions":true,"organizationId":"o","resumeId":"r","other":[]}})",
       kNotSupported},
      // a worker command's argument is read before the manager is asked
      {"recording_set_live_captions", "{}", missing("enabled", "recording_set_live_captions")},
  };
  // Each case runs twice, once as a parsed value and once as page text through read_args. Both
  // paths must give exactly one answer, ok only for "null", and the same text.
  for (const ArgCase& c : cases) {
    // Given as a value and sent as a page's text: the same answer.
    for (const bool as_text : {false, true}) {
      SCOPED_TRACE(as_text ? "as text" : "as a value");
      Outcome o = as_text ? invoke_text(c.command, c.body) : invoke(c.command, c.body);
      EXPECT_TRUE(o.handled) << c.command;
      EXPECT_EQ(o.answers, 1) << c.command << " " << c.body;
      EXPECT_EQ(o.ok, c.expected == "null") << c.command << " " << c.body;
      EXPECT_EQ(o.text(), c.expected) << c.command << " " << c.body;
    }
  }
}

// `levels` nested arrays around `inner`, as text.
std::string nested(std::size_t levels, std::string_view inner = "") {
  // For example, nested(3, "x") is "[[[x]]]", and nested(0) is the empty string.
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// A page's arguments as text: strict, with a nesting limit that still admits
// every value the commands store (128 levels, the arguments counted).
TEST_F(CommandsTest, PageArgumentsAreReadStrictlyAndBounded) {
  // Each case names a reader outcome. An empty error means the text must be read.
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: read
  };
  // Depth counts the enclosing arguments object, so "{\"a\":" plus 127 arrays is 128 levels and
  // passes, while 128 arrays makes 129. The unclosed text, 60000 opening brackets with no closers,
  // gets the depth message rather than an end-of-input error. The size cases wrap the string in 8
  // characters ({"a":" and "}), so kArgsMaxBytes - 8 x's totals exactly kArgsMaxBytes and one more
  // is refused.
  const Case cases[] = {
      {"128 levels", "{\"a\":" + nested(127) + "}", ""},
      {"129 levels", "{\"a\":" + nested(128) + "}", "the arguments of cmd nest deeper than 128 levels"},
      {"60000 levels", "{\"payload\":" + nested(60000) + "}", "the arguments of cmd nest deeper than 128 levels"},
      {"unclosed", "{\"a\":" + nested(60000).substr(0, 60000), "the arguments of cmd nest deeper than 128 levels"},
      {"not JSON", "{a:1}", "the arguments of cmd are not JSON: key must be a string at line 1 column 2"},
      {"lone surrogate", R"({"a":"\ud800"})",
       "the arguments of cmd are not JSON: lone surrogate in hex escape at line 1 column 7"},
      {"text after", "{} {}", "the arguments of cmd are not JSON: trailing characters at line 1 column 4"},
      {"largest", "{\"a\":\"" + std::string(platform::kArgsMaxBytes - 8, 'x') + "\"}", ""},
      {"too large", "{\"a\":\"" + std::string(platform::kArgsMaxBytes - 7, 'x') + "\"}",
       "the arguments of cmd are larger than 67108864 bytes"},
  };
  // SCOPED_TRACE labels any failure with the case name, since the texts themselves can be
  // megabytes long.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<platform::JsonArgs> args = platform::read_args("cmd", c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(args.ok()) << args.error();
    } else {
      ASSERT_FALSE(args.ok());
      EXPECT_EQ(args.error(), c.error);
    }
  }
  // Of a name given twice the last value counts, as in a value body.
  EXPECT_EQ(invoke_text("set_badge_count", R"({"count":"x","count":-1})").text(), "null");
  EXPECT_EQ(invoke_text("set_badge_count", R"({"count":-1,"count":"x"})").text(),
            args_error("count", "set_badge_count", R"(invalid type: string "x", expected i32)"));
}

// A raw byte body is bounded once decoded, and checked before decoding.
TEST_F(CommandsTest, ByteBodiesAreBounded) {
  // body(n) base64-encodes n bytes of 0x01. Exactly max bytes must decode to exactly max.
  const std::size_t max = platform::kByteBodyMaxBytes;
  auto body = [](std::size_t bytes) { return encoding::base64_encode(std::string(bytes, '\x01')); };
  Result<platform::Bytes> largest = platform::read_byte_body("cmd", body(max));
  ASSERT_TRUE(largest.ok()) << largest.error();
  EXPECT_EQ(largest->size(), max);
  // max + 1 real bytes is refused, and so is the run of 'A's before any decoding. Every 4
  // characters decode to 3 bytes, so max / 3 * 4 characters give at least max - 2 bytes, and the
  // extra 8 characters add 6 more, always over max.
  for (const std::string& text : {body(max + 1), std::string(max / 3 * 4 + 8, 'A')}) {
    Result<platform::Bytes> refused = platform::read_byte_body("cmd", text);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the byte body of cmd is larger than 67108864 bytes");
  }
  // Text outside the base64 alphabet gets its own message, distinct from the size refusal.
  Result<platform::Bytes> garbled = platform::read_byte_body("cmd", "*not base64*");
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error(), "the byte body of cmd is not base64");
}

// The vault's `data` as deep as its stored document can hold is written and
// reads back; one level more is refused before anything is stored.
TEST_F(CommandsTest, VaultDataDepthBoundaryThroughThePageReader) {
  // {"data":{"auth_tokens":[...]}}: the arguments wrap `data` in one level.
  std::string revision;  // the stored revision, once there is one
  // write(n) gives data n levels: the data object plus n - 1 arrays. The arguments object adds one
  // more, so the reader sees n + 1. Once a revision is stored it is sent as expectedRevision;
  // without it a later write is refused as a conflict (see CredentialCommandsUseTheManagedStore).
  auto write = [&](std::size_t data_levels) {
    const std::string expected = revision.empty() ? "" : R"("expectedRevision":")" + revision + "\",";
    const std::string text = "{" + expected + R"("data":{"auth_tokens":)" + nested(data_levels - 1) + "}}";
    Result<platform::JsonArgs> args = platform::read_args("credential_store_write", text);
    // A reader refusal never reaches dispatch. It comes back as an unanswered Outcome with the
    // error as its string value, so text() returns it.
    if (!args) return Outcome{false, 0, false, OrderedJson(args.error()), {}};
    return invoke_body("credential_store_write", CommandBody(std::move(args).value()));
  };
  // 126 data levels make 127 for the reader, and the vault stores and encodes this depth.
  Outcome deepest = write(126);
  ASSERT_TRUE(deepest.ok) << deepest.text();
  revision = deepest.value["revision"].get<std::string>();
  Outcome read = invoke("credential_store_read");
  ASSERT_TRUE(read.ok) << read.text();
  // A read must give back exactly the document the write answered with.
  EXPECT_EQ(read.value, deepest.value);

  // 127 data levels make 128 for the reader, which still passes, so the vault's encoding refuses
  // it instead.
  Outcome too_deep = write(127);
  EXPECT_FALSE(too_deep.ok);
  EXPECT_EQ(too_deep.text(), "Unable to encode credentials");
  // 128 data levels make 129, refused by the reader, so nothing is dispatched and nothing answers.
  Outcome refused = write(128);
  EXPECT_EQ(refused.answers, 0);
  EXPECT_EQ(refused.text(), "the arguments of credential_store_write nest deeper than 128 levels");
  // The vault is as it was.
  EXPECT_EQ(invoke("credential_store_read").value, deepest.value);
}

// A command without named arguments ignores a bytes body.
TEST_F(CommandsTest, CommandsWithoutArgumentsIgnoreABytesBody) {
  const Bytes bytes = {1, 2, 3};
  // These rows read no named arguments, so the bytes payload is never looked at and they give
  // their usual answers.
  Outcome glass = invoke_body("native_glass_supported", CommandBody(bytes));
  EXPECT_TRUE(glass.ok);
  EXPECT_EQ(glass.value, false);
  Outcome clear = invoke_body("clear_badge_count", CommandBody(bytes));
  EXPECT_TRUE(clear.ok);
  EXPECT_EQ(clear.value, nullptr);
  EXPECT_EQ(invoke_body("recording_get_state", CommandBody(bytes)).value["state"], "idle");
}

// The main-thread lambda dispatches, then keeps the main thread busy polling up to 500 times at 10
// ms, about five seconds. An answer seen during that time must have come from another thread. The
// body gives only id, so the task refuses at auth.
TEST_F(CommandsTest, TaskCommandAnswersARefusedArgumentFromItsTask) {
  auto out = std::make_shared<Outcome>();
  auto mu = std::make_shared<std::mutex>();
  platform::CommandCall call = make_call("recording_upload", Json::parse(R"({"id":"r"})"), out, mu);
  platform::AppHandle handle = app();
  // Hold the main thread until the task has answered: the answer cannot come
  // from the dispatcher's own call.
  bool handled = *platform_.on_main([&] {
    bool h = dispatch_command(handle, call);
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(*mu);
        if (out->answers > 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return h;
  });
  // settle then lets the task finish, so answers and answered_on are final before they are read.
  ASSERT_TRUE(platform_.settle());
  std::lock_guard lock(*mu);
  EXPECT_TRUE(handled);
  EXPECT_EQ(out->answers, 1);
  EXPECT_NE(out->answered_on, main_thread_);
  EXPECT_EQ(out->value, missing("auth", "recording_upload"));
}

// ---------------------------------------------------------------------------
// Argument values as operations receive them (rows built for the test).

TEST_F(CommandsTest, OperationsReceiveTheValuesRead) {
  using namespace binding;
  // Fields start at values different from those the probe expects; flag starts true, so reading
  // nullopt proves it was overwritten.
  struct Seen {
    std::int32_t i = 0;
    double f = 0;
    std::optional<bool> flag = true;
    nlohmann::json object;
    std::optional<recording::StartOptions> options;
    std::optional<recording::UploadAuth> auth;
    std::string window;
  } seen;
  // A test-only row on the main thread replying null. Its first parameter is the calling window,
  // supplied rather than read. It reads an i32, a number, an optional bool from "shouldDisable",
  // an object, an optional StartOptions record and a required UploadAuth record, and copies each
  // into seen.
  auto probe = row<Thread::Main, Reply::Null>(
      "probe",
      [&seen](const platform::Window& w, std::int32_t i, double f, std::optional<bool> flag, const nlohmann::json& o,
              std::optional<recording::StartOptions> options, recording::UploadAuth auth) {
        seen = Seen{i, f, flag, o, std::move(options), std::move(auth), w.label()};
      },
      window, i32("i"), number("f"), opt_bool("shouldDisable"), object("o"),
      opt_record<recording::StartOptions>("options"), record<recording::UploadAuth>("auth"));

  // Runs the row directly, bypassing dispatch_command. The outcome is read as soon as run returns,
  // with no settle, so this row answers within run.
  auto run = [&](std::string_view body) {
    auto out = std::make_shared<Outcome>();
    auto mu = std::make_shared<std::mutex>();
    platform::CommandCall call = make_call("probe", Json::parse(body), out, mu);
    probe.run(Invocation{app(), call});
    return *out;
  };

  // "should_disable" is not the key read, so the flag is absent, not true. Unknown members such as
  // "nope" are ignored, and empty strings come through as present values, not as absent.
  Outcome o = run(R"({"i":-1,"f":12,"should_disable":true,"o":{"b":1,"a":[null]},)"
                  R"("options":{"eventContext":5,"eventId":"","nope":1},"auth":{"accessToken":"t","apiBaseUrl":"u","organizationId":""}})");
  ASSERT_TRUE(o.ok) << o.text();
  EXPECT_EQ(o.value, nullptr);
  EXPECT_EQ(seen.i, -1);
  EXPECT_EQ(seen.f, 12.0);
  EXPECT_EQ(seen.flag, std::nullopt);
  // Compared with plain nlohmann::json, whose objects are key-sorted, so member order in the body
  // does not matter.
  EXPECT_EQ(seen.object, nlohmann::json::parse(R"({"a":[null],"b":1})"));
  ASSERT_TRUE(seen.options.has_value());
  EXPECT_EQ(seen.options->event_context, nlohmann::json(5));
  EXPECT_EQ(seen.options->event_id, std::optional<std::string>(""));
  EXPECT_EQ(seen.options->module_id, std::nullopt);
  EXPECT_EQ(seen.auth->organization_id, std::optional<std::string>(""));
  EXPECT_EQ(seen.window, "main");

  // An explicit null for an optional bool or an optional member reads as absent. auth as a
  // three-element array is read by position, with "u" landing in apiBaseUrl.
  o = run(R"({"i":0,"f":-0.5,"shouldDisable":null,"o":{},"options":{"eventContext":null},)"
          R"("auth":["t","u",null]})");
  ASSERT_TRUE(o.ok) << o.text();
  EXPECT_EQ(seen.f, -0.5);
  EXPECT_EQ(seen.flag, std::nullopt);
  EXPECT_EQ(seen.options->event_context, std::nullopt);
  EXPECT_EQ(seen.auth->api_base_url, "u");
  EXPECT_EQ(seen.auth->organization_id, std::nullopt);

  // false given explicitly is kept as false, and an omitted optional record reads as nullopt.
  o = run(R"({"i":0,"f":1,"shouldDisable":false,"o":{},"auth":["t","u",null]})");
  ASSERT_TRUE(o.ok) << o.text();
  EXPECT_EQ(seen.flag, std::optional<bool>(false));
  EXPECT_EQ(seen.options, std::nullopt);
}

TEST_F(CommandsTest, ValuesThatCannotBeWrittenAreRejected) {
  using namespace binding;
  // The second path holds a byte that is not valid UTF-8, so the list answer cannot be written as
  // JSON and must be refused.
  auto paths = row<Thread::Main, Reply::List>("paths", [] {
    return Result<std::vector<std::filesystem::path>>(
        std::vector<std::filesystem::path>{"/tmp/a.txt", std::string("/tmp/\xff.txt")});
  });
  // Ends in an incomplete multi-byte sequence, so the string reply must be refused.
  auto text = row<Thread::Main, Reply::String>("text", [] { return std::string("ab\xc3"); });
  // A valid non-ASCII path must be written back unchanged.
  auto good = row<Thread::Main, Reply::List>("good", [] { return std::vector<std::filesystem::path>{"/tmp/ä.txt"}; });
  for (auto& [spec, expected_ok, expected] :
       std::vector<std::tuple<CommandSpec*, bool, std::string>>{
           {&paths, false, "JSON error: path contains invalid UTF-8 characters"},
           {&text, false, "string is not valid UTF-8"},
           {&good, true, R"(["/tmp/ä.txt"])"}}) {
    auto out = std::make_shared<Outcome>();
    auto mu = std::make_shared<std::mutex>();
    platform::CommandCall call = make_call(std::string(spec->name), Json::object(), out, mu);
    // Each row is run directly with an empty object body and must answer exactly once.
    spec->run(Invocation{app(), call});
    EXPECT_EQ(out->answers, 1);
    EXPECT_EQ(out->ok, expected_ok) << spec->name;
    EXPECT_EQ(out->text(), expected) << spec->name;
  }
}

// ---------------------------------------------------------------------------
// The recording manager

TEST_F(CommandsTest, RecordingManagerIdleAndWorkerCommands) {
  // Dumped as text, so the order of the members is checked too.
  Outcome state = invoke("recording_get_state");
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value.dump(),
            R"({"state":"idle","recordingId":null,"startedAt":null,"durationMs":0,"moduleType":null,)"
            R"("moduleId":null,"eventId":null})");

  // With no active recording each of these commands must reach the manager and be refused. The
  // argument bodies are valid so that they get that far.
  const ArgCase no_active[] = {
      {"recording_pause", "{}", ""},
      {"recording_resume", "{}", ""},
      {"recording_set_live_captions", R"({"enabled":true})", ""},
      {"recording_update_link", "{}", ""},
      {"recording_update_template", R"({"summaryTemplate":null})", ""},
  };
  for (const ArgCase& c : no_active) {
    Outcome o = invoke(c.command, c.body);
    EXPECT_FALSE(o.ok) << c.command;
    EXPECT_EQ(o.text(), "no active recording") << c.command;
  }

  // A worker that takes messages, then one that has gone.
  auto manager = app().try_state<recording::RecordingManager>();
  auto [sender, receiver] = recording::worker_channel();
  {
    auto active = manager->active.lock();
    active->emplace(recording::ActiveRecording{std::move(sender), "rec", "/tmp/rec", {}});
  }
  // Messages arrive in the order the commands ran: Pause first, then UpdateLink. An explicit null
  // moduleId arrives as nullopt.
  EXPECT_TRUE(invoke("recording_pause").ok);
  Outcome link = invoke("recording_update_link", R"({"moduleType":"task","moduleId":null})");
  EXPECT_TRUE(link.ok);
  EXPECT_EQ(link.value, nullptr);
  auto first = receiver.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<recording::Pause>(*first));
  auto second = receiver.try_recv();
  ASSERT_TRUE(second && std::holds_alternative<recording::UpdateLink>(*second));
  EXPECT_EQ(std::get<recording::UpdateLink>(*second).module_type, std::optional<std::string>("task"));
  EXPECT_EQ(std::get<recording::UpdateLink>(*second).module_id, std::nullopt);

  { auto gone = std::move(receiver); }
  Outcome lost = invoke("recording_set_live_captions", R"({"enabled":false})");
  EXPECT_EQ(lost.text(), "recording worker is not running");
  EXPECT_TRUE(manager->active.lock()->has_value());
  // The status was never written.
  EXPECT_EQ(invoke("recording_get_state").value, state.value);
}

// A platform with no managed state at all. Each command is still handled but answers with its own
// missing-state message.
TEST_F(CommandsTest, MissingManagedStateRejects) {
  platform::HeadlessPlatform::Options o;
  o.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
  o.app.dirs = platform::AppDirs::under_root(root_ / "bare");
  platform::HeadlessPlatform bare(std::move(o));
  for (auto [name, expected] : {std::pair<std::string, std::string>{"recording_get_state",
                                                                    std::string(binding::kManagerMissing)},
                                {"credential_store_read", "Credential vault unavailable"}}) {
    auto out = std::make_shared<Outcome>();
    auto mu = std::make_shared<std::mutex>();
    platform::CommandCall call = make_call(name, Json::object(), out, mu);
    platform::AppHandle handle = bare.app();
    EXPECT_TRUE(*bare.on_main([&] { return dispatch_command(handle, call); }));
    EXPECT_EQ(out->answers, 1);
    EXPECT_EQ(out->text(), expected);
  }
}

// ---------------------------------------------------------------------------
// The credential commands reach the vault

TEST_F(CommandsTest, CredentialCommandsUseTheManagedStore) {
  // An empty vault reads with null revisions, empty data and no pending removals, checked as text
  // so member order counts.
  Outcome empty = invoke("credential_store_read");
  ASSERT_TRUE(empty.ok) << empty.text();
  EXPECT_EQ(empty.value.dump(), R"({"revision":null,"sessionRevision":null,"data":{},"pendingAccountRemovals":[]})");

  // With no stored revision a write without expectedRevision is accepted. It answers with a string
  // revision and the stored data.
  Outcome written = invoke("credential_store_write", R"({"data":{"auth_active_account_id":"a"}})");
  ASSERT_TRUE(written.ok) << written.text();
  EXPECT_TRUE(written.value["revision"].is_string());
  EXPECT_EQ(written.value["data"], OrderedJson::parse(R"({"auth_active_account_id":"a"})"));

  // The extra argument is ignored. The write also emitted the account-changed event carrying the
  // active account id.
  Outcome read = invoke("credential_store_read", R"({"ignored":true})");
  EXPECT_EQ(read.value, written.value);
  {
    std::lock_guard lock(observed_->mu);
    ASSERT_FALSE(observed_->events.empty());
    EXPECT_EQ(observed_->events.back().first, "desktop-account-changed");
    EXPECT_EQ(observed_->events.back().second, "a");
  }

  // Now that a revision exists, a write without expectedRevision is a conflict. A field outside
  // the supported set is refused.
  Outcome conflict = invoke("credential_store_write", R"({"data":{}})");
  EXPECT_EQ(conflict.text(), "Credentials changed in another window; retry the operation");
  Outcome field = invoke("credential_store_write", R"({"data":{"other":1}})");
  EXPECT_EQ(field.text(), "Unsupported credential field");
  // Optional arguments absent: the operation is reached and answers itself.
  Outcome removal = invoke("credential_account_removal_begin",
                           R"({"accountId":"a","operationId":"0f0e0d0c-0b0a-4909-8807-060504030201"})");
  // The optional revision and login family are absent, yet the call reaches the operation, which
  // refuses it on its own terms. Dropping the required accountId is refused before that.
  EXPECT_FALSE(removal.ok);
  EXPECT_EQ(removal.text(), "Saved account changed; retry removal");
  EXPECT_EQ(invoke("credential_account_removal_begin", R"({"operationId":"x"})").text(),
            missing("accountId", "credential_account_removal_begin"));
}

// ---------------------------------------------------------------------------
// Commands answered in the shell

TEST_F(CommandsTest, CheckSpelling) {
  // Blocks may be objects (any member order, with extra members such as "lang" ignored) or
  // two-element arrays of id and text. The headless answer is always "[]". A single faulty block
  // fails the whole call with the reader's reason, wrapped as an argument error on "blocks".
  const struct {
    std::string body;
    std::string expected;  // "[]" or the reader's reason
  } cases[] = {
      {R"({"blocks":[]})", "[]"},
      {R"({"blocks":[{"id":"1","text":"teh cat"},{"text":"speling","id":"2","lang":5}]})", "[]"},
      {R"({"blocks":[["1","teh"]]})", "[]"},
      {R"({"blocks":[{"id":"1"}]})", "missing field `text`"},
      {R"({"blocks":[{}]})", "missing field `id`"},
      {R"({"blocks":[{"id":5,"text":"x"}]})", "invalid type: integer `5`, expected a string"},
      {R"({"blocks":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"blocks":[[]]})", "invalid length 0, expected struct SpellcheckBlock with 2 elements"},
      {R"({"blocks":[["a"]]})", "invalid length 1, expected struct SpellcheckBlock with 2 elements"},
      {R"({"blocks":["text"]})", R"(invalid type: string "text", expected struct SpellcheckBlock)"},
      {R"({"blocks":{}})", "invalid type: map, expected a sequence"},
      {R"({"blocks":null})", "invalid type: null, expected a sequence"},
      {R"({"blocks":[{"id":"1","text":"ok"},{"id":"2"}]})", "missing field `text`"},
  };
  for (const auto& c : cases) {
    Outcome o = invoke("check_spelling", c.body);
    if (c.expected == "[]") {
      EXPECT_TRUE(o.ok) << c.body;
      EXPECT_EQ(o.value.dump(), "[]") << c.body;
    } else {
      EXPECT_FALSE(o.ok) << c.body;
      EXPECT_EQ(o.text(), args_error("blocks", "check_spelling", c.expected)) << c.body;
    }
  }
  EXPECT_EQ(invoke("check_spelling").text(), missing("blocks", "check_spelling"));
}

TEST_F(CommandsTest, FixedAnswersAndTrayPopoverFlag) {
  // Fixed answers regardless of arguments: glass unsupported, and the caption model status is
  // unsupported and absent.
  EXPECT_EQ(invoke("native_glass_supported").value, false);
  Outcome caption = invoke("recording_caption_model_status", R"({"x":1})");
  EXPECT_EQ(caption.value.dump(), R"({"supported":false,"state":"absent"})");

  // is_tray_popover_visible reads the process-wide flag, so setting it directly changes the
  // answer.
  EXPECT_EQ(invoke("is_tray_popover_visible").value, false);
  desktop::TRAY_POPOVER_VISIBLE = true;
  EXPECT_EQ(invoke("is_tray_popover_visible").value, true);
  desktop::TRAY_POPOVER_VISIBLE = false;
  EXPECT_EQ(invoke("is_tray_popover_visible").value, false);

  // The popover command reads no position: it asks for the fixed point.
  Outcome popover = invoke("show_tray_popover_command", R"({"x":1,"y":2})");
  // The x and y in the body are not read. Showing the popover sets the flag and hiding clears it.
  // With no focus windows stored, get_focus_windows gives an empty array.
  EXPECT_TRUE(popover.ok) << popover.text();
  EXPECT_EQ(invoke("is_tray_popover_visible").value, true);
  EXPECT_TRUE(invoke("hide_tray_popover_command").ok);
  EXPECT_EQ(invoke("is_tray_popover_visible").value, false);
  EXPECT_EQ(invoke("get_focus_windows").text(), "[]");
}

TEST_F(CommandsTest, FrontendBootReadyShowsTheMainWindow) {
  // A hidden main window built on the main thread is what frontend_boot_ready is expected to show.
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = platform::WebviewUrl::app("/");
  spec.visible = false;
  ASSERT_TRUE(*platform_.on_main([&] { return app().build_window(spec).ok(); }));

  // Calling twice still answers null both times, and each call writes the log line again.
  for (int i = 0; i < 2; ++i) {
    Outcome o = invoke("frontend_boot_ready");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.value, nullptr);
  }
  const std::string line = "app_lib|Frontend boot ready — showing main window";
  std::vector<std::string> all = logs();
  // The line is counted in "target|message" form, as the fixture's sink stores it.
  EXPECT_EQ(std::count(all.begin(), all.end(), line), 2);
  EXPECT_TRUE(*app().get_window("main")->is_visible());
  std::lock_guard lock(observed_->mu);
  ASSERT_FALSE(observed_->events.empty());
  // The last event emitted after showing must be the presentation-visibility one.
  EXPECT_EQ(observed_->events.back().first, "desktop:presentation-visibility");
}

TEST_F(CommandsTest, RelaunchAfterUpdateRestartsWithoutAnswering) {
  // The command is handled but never answered, matching its Reply::Never row. The observer sees
  // exactly one exit that asked for a restart.
  Outcome o = invoke("relaunch_after_update");
  EXPECT_TRUE(o.handled);
  EXPECT_EQ(o.answers, 0);
  std::lock_guard lock(observed_->mu);
  EXPECT_EQ(observed_->restarts, 1);
}

}  // namespace
}  // namespace quorlin::shell::commands
