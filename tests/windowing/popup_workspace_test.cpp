#include <set>
#include <thread>

#include "tests/windowing/windowing_fixture.h"
#include "windowing/popup_windows.h"
#include "windowing/service.h"
#include "util/text.h"
#include "windowing/workspace_windows.h"

using namespace quorlin;
using Op = platform::StoreRegistry::Op;
using windowing_test::WindowingTest;

using windowing_test::some;

TEST_F(WindowingTest, PopupKindsShareOneCounter) {
  windowing::POPUP_WINDOW_COUNTER = 0;
  auto a = app();
  ASSERT_TRUE(windowing::open_internal_window(a, "tasks/42", std::nullopt));
  ASSERT_TRUE(windowing::open_popup_window(a, "https://example.com/", std::nullopt));
  // A refused path or address takes no number.
  EXPECT_EQ(windowing::open_internal_window(a, "//evil/x", some("t")).error(), "Expected an internal app path");
  EXPECT_EQ(windowing::open_popup_window(a, "mailto:x@example.com", std::nullopt).error(),
            "Only HTTP(S) links may open externally");
  ASSERT_TRUE(windowing::open_internal_window(a, "/help#help-feedback", some("")));
  // A refused build does.
  windows().inject_failure("*", "create", "no display");
  EXPECT_EQ(windowing::open_internal_window(a, "/x", std::nullopt).error(),
            "Failed to create internal popup window: no display");
  EXPECT_EQ(windowing::open_popup_window(a, "https://example.com/", std::nullopt).error(),
            "Failed to create popup window: no display");
  windows().clear_failures();
  ASSERT_TRUE(windowing::open_internal_window(a, "/x", std::nullopt));
  EXPECT_EQ(windows().labels(),
            (std::vector<std::string>{"popup-0", "external-popup-1", "popup-2", "popup-5"}));

  auto internal = windows().spec("popup-0");
  EXPECT_EQ(internal->url.value, "/tasks/42?popup=true");
  EXPECT_EQ(internal->title, "Quorlin");
  EXPECT_EQ(internal->inner_size, (platform::LogicalSize{1120, 900}));
  EXPECT_EQ(internal->min_inner_size, (platform::LogicalSize{500, 600}));
  EXPECT_FALSE(internal->parent);
  EXPECT_TRUE(internal->transparent && internal->use_https_scheme);
  EXPECT_TRUE(windows().window_menu("popup-0"));
  EXPECT_EQ(windows().spec("popup-2")->title, "");
  EXPECT_EQ(windows().spec("popup-2")->url.value, "/help?popup=true#help-feedback");

  auto external = windows().spec("external-popup-1");
  EXPECT_EQ(external->url.kind, platform::WebviewUrl::Kind::External);
  EXPECT_EQ(external->url.value, "https://example.com/");
  EXPECT_EQ(external->inner_size, (platform::LogicalSize{800, 900}));
  EXPECT_FALSE(external->transparent || external->webview_transparent || external->theme || external->use_https_scheme);
  EXPECT_FALSE(windows().window_menu("external-popup-1"));
  EXPECT_EQ(log_count("INFO Popup window 'external-popup-1' created successfully"), 1);
  EXPECT_EQ(log_count("INFO Internal popup window 'popup-0' created successfully"), 1);

  // Its page may go to other web pages only.
  EXPECT_TRUE(on_main([&] { return windows().page_navigate("external-popup-1", "http://example.org/a"); }));
  for (const char* target : {"mailto:x@example.com", "file:///etc/passwd", "quorlin://auth", "javascript:1"}) {
    EXPECT_FALSE(on_main([&] { return windows().page_navigate("external-popup-1", target); })) << target;
  }
  EXPECT_EQ(app().get_window("external-popup-1")->url().value(), "http://example.org/a");
}

TEST_F(WindowingTest, ExternalPopupTitles) {
  struct Case {
    const char* url;
    std::optional<std::string> title;
    const char* window_title;
    const char* page;
  };
  const Case cases[] = {
      {"https://Docs.Example.COM:8443/guide?x=1#top", some("Guide"), "Guide \u2014 docs.example.com",
       "https://docs.example.com:8443/guide?x=1#top"},
      {"https://docs.example.com", std::nullopt, "docs.example.com", "https://docs.example.com/"},
      {"https://docs.example.com", some(" \t "), "docs.example.com", "https://docs.example.com/"},
      {"https://docs.example.com", some("  docs.example.com  "), "docs.example.com", "https://docs.example.com/"},
      {"https://docs.example.com", some("Docs.Example.com"), "Docs.Example.com \u2014 docs.example.com",
       "https://docs.example.com/"},
      {"https://bücher.example/", some("Bücher"), "Bücher \u2014 xn--bcher-kva.example",
       "https://xn--bcher-kva.example/"},
      {"http://[2001:DB8::1]:8080/x", std::nullopt, "[2001:db8::1]", "http://[2001:db8::1]:8080/x"},
      {"http://0x7f.1/", some("Local"), "Local \u2014 127.0.0.1", "http://127.0.0.1/"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    windowing::POPUP_WINDOW_COUNTER = 100 + n;
    ASSERT_TRUE(windowing::open_popup_window(app(), c.url, c.title));
    auto spec = windows().spec("external-popup-" + std::to_string(100 + n++));
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->title, c.window_title);
    EXPECT_EQ(spec->url.value, c.page);
  }
}

TEST_F(WindowingTest, ConcurrentNewWindowsGetDistinctLabels) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> labels;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto label = windowing::open_new_window(app());
      ASSERT_TRUE(label);
      std::lock_guard lock(mu);
      labels.insert(*label);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(labels.size(), 8u);
}

TEST_F(WindowingTest, WorkspaceLabels) {
  const std::string three = "\u20ac";  // three bytes in UTF-8
  std::string k32, k33;
  for (int i = 0; i < 32; ++i) k32 += three;
  k33 = k32 + three;
  struct Case {
    std::string key;
    const char* label;  // null: refused
  };
  const Case cases[] = {
      {"  Project Alpha  ", "workspace-project-alpha"},
      {"team_42/Board", "workspace-team_42-board"},
      {"Q3.Roadmap", "workspace-q3-roadmap"},
      {"\u00dcn\u00efcode", "workspace--n-code"},
      {"--x--", "workspace---x--"},
      {"A B", "workspace-a-b"},
      {"a.b", "workspace-a-b"},
      {std::string(96, 'k'), nullptr},
      {" \t" + std::string(96, 'k') + "\n ", nullptr},
      {std::string(97, 'k'), nullptr},
      {k32, nullptr},
      {k33, nullptr},
      {"", nullptr},
      {" \t\r\n\u3000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto label = windowing::workspace_window_label(c.key);
    const std::string trimmed(text::trim_unicode_whitespace(c.key));
    if (c.label) {
      EXPECT_EQ(label.value(), c.label);
    } else if (!trimmed.empty() && trimmed.size() <= 96) {
      // The long keys that fit: one output character per code point.
      EXPECT_EQ(label.value(), "workspace-" + std::string(text::count_chars(trimmed), trimmed[0] == 'k' ? 'k' : '-'));
    } else {
      EXPECT_EQ(label.error(), "Workspace window context key is invalid");
    }
  }
}

TEST_F(WindowingTest, WorkspaceWindowIsReusedWithoutNavigating) {
  auto a = app();
  EXPECT_EQ(windowing::open_workspace_window(a, "A B", "notes/abc", "  Roadmap  ").value(), "workspace-a-b");
  auto spec = windows().spec("workspace-a-b");
  EXPECT_EQ(spec->url.value, "/notes/abc");
  EXPECT_EQ(spec->title, "Roadmap - Quorlin");
  EXPECT_EQ(spec->inner_size, (platform::LogicalSize{1400, 900}));
  EXPECT_EQ(spec->min_inner_size, (platform::LogicalSize{1024, 768}));
  ASSERT_TRUE(on_main([&] { return windows().user_minimize("workspace-a-b"); }));
  windows().clear_records();
  EXPECT_EQ(windowing::open_workspace_window(a, "a.b", "/tasks/42?tab=comments", "Other").value(), "workspace-a-b");
  ASSERT_TRUE(platform_->settle());
  std::vector<std::string> ops;
  for (const auto& op : windows().ops()) ops.push_back(op.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(app().get_window("workspace-a-b")->url().value(), "https://quorlin-app.localhost/notes/abc");
  EXPECT_EQ(windows().spec("workspace-a-b")->title, "Roadmap - Quorlin");
  // The path is checked first, even for an invalid key of an open window.
  EXPECT_EQ(windowing::open_workspace_window(a, "", "//x", "t").error(), "Expected an internal app path");
  EXPECT_EQ(windowing::open_workspace_window(a, " ", "/x", "t").error(), "Workspace window context key is invalid");
  windows().inject_failure("*", "create", "refused");
  EXPECT_EQ(windowing::open_workspace_window(a, "new", "/x", "").error(), "Failed to create workspace window: refused");
}

TEST_F(WindowingTest, OauthWindowAlwaysRefuses) {
  EXPECT_EQ(windowing::open_oauth_window(app(), "https://id.example.com/", "quorlin://cb*").error(),
            "In-app sign-in windows are only available in development");
  EXPECT_TRUE(windows().labels().empty());
}

TEST_F(WindowingTest, OrganisationSlugIsAnnouncedOnlyAfterASuccessfulSave) {
  auto a = app();
  EXPECT_EQ(windowing::get_synced_organization_slug(a).value(), std::nullopt);
  ASSERT_TRUE(windowing::sync_organization_slug(a, ""));
  EXPECT_EQ(windowing::get_synced_organization_slug(a).value(), some(""));
  EXPECT_EQ(events(), (std::vector<std::string>{"org-slug-changed@*=\"\""}));
  fail_store("org-state.json", Op::Save, "read-only");
  EXPECT_EQ(windowing::sync_organization_slug(a, "acme").error(), "Failed to save org state store: read-only");
  EXPECT_EQ(events().size(), 1u);
  app().stores().clear_failures();
  fail_store("org-state.json", Op::Open, "denied");
  EXPECT_EQ(windowing::sync_organization_slug(a, "acme").error(), "Failed to load org state store: denied");
  EXPECT_EQ(windowing::get_synced_organization_slug(a).value(), std::nullopt);
  EXPECT_EQ(log_count("ERROR Failed to load current org slug: Failed to load org state store: denied"), 1);
  EXPECT_EQ(events().size(), 1u);
}
