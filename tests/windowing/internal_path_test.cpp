#include <string>

#include <gtest/gtest.h>

#include "windowing/internal_path.h"

using namespace quorlin::windowing;

namespace {

struct PathCase {
  std::string input;
  std::string normal;  // empty: unchanged
  std::string popup;
  double width;
};

}  // namespace

TEST(InternalPathTest, WorkedExamples) {
  const PathCase cases[] = {
      {"/notes/abc", "", "/notes/abc?popup=true", 800},
      {"notes/abc", "/notes/abc", "/notes/abc?popup=true", 800},
      {"  /tasks/42  ", "/tasks/42", "/tasks/42?popup=true", 1120},
      {"/tasks/42?tab=comments", "", "/tasks/42?tab=comments&popup=true", 1120},
      {"/tasks/42?popup=false&tab=x", "", "/tasks/42?tab=x&popup=true", 1120},
      {"/help", "", "/help?popup=true", 800},
      {"/help#help-feedback", "", "/help?popup=true#help-feedback", 800},
      {"/a?b#c", "", "/a?b&popup=true#c", 800},
      {"/a#b?c", "", "/a?popup=true#b?c", 800},
      {"/x#", "", "/x?popup=true#", 800},
      {"/x?", "", "/x?popup=true", 800},
      {"/x?&&a=1&", "", "/x?a=1&popup=true", 800},
      {"/x?popup", "", "/x?popup=true", 800},
      {"/x?popup=1&popup=2&y=3", "", "/x?y=3&popup=true", 800},
      {"/x?a=1&popup=true", "", "/x?a=1&popup=true", 800},
      {"/x?pop%75p=1", "", "/x?popup=true", 800},
      {"/x?Popup=1", "", "/x?Popup=1&popup=true", 800},
      {"/x?popupx=1", "", "/x?popupx=1&popup=true", 800},
      {"/x?=1", "", "/x?=1&popup=true", 800},
      {"?a=1", "/?a=1", "/?a=1&popup=true", 800},
      {"#top", "/#top", "/?popup=true#top", 800},
      {"/", "", "/?popup=true", 800},
      {"/x?next=//y", "", "/x?next=//y&popup=true", 800},
      {"../up", "/../up", "/../up?popup=true", 800},
      {"notes/a:b", "/notes/a:b", "/notes/a:b?popup=true", 800},
      {"ftp://", "/ftp://", "/ftp://?popup=true", 800},
      {"/tasks", "", "/tasks?popup=true", 800},
      {"/tasks/", "", "/tasks/?popup=true", 800},
      {"/tickets/9/", "", "/tickets/9/?popup=true", 1120},
      {"/projects/7/tasks/42/comments", "", "/projects/7/tasks/42/comments?popup=true", 1120},
      {"/TASKS/42", "", "/TASKS/42?popup=true", 800},
      {"/my-tasks/1", "", "/my-tasks/1?popup=true", 800},
      // Beyond the worked examples.
      {"\t\n\u00a0\u3000/a b\u2028", "/a b", "/a b?popup=true", 800},
      {"/x?a\\b#c\\d", "", "/x?a\\b&popup=true#c\\d", 800},
      {"/x?pop+up=1&a%3D=2", "", "/x?pop+up=1&a%3D=2&popup=true", 800},
      {"/x?%FFpopup=1", "", "/x?%FFpopup=1&popup=true", 800},
      {"/notes?tab=tasks/1", "", "/notes?tab=tasks/1&popup=true", 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto normal = validate_internal_path(c.input);
    ASSERT_TRUE(normal) << normal.error();
    EXPECT_EQ(*normal, c.normal.empty() ? c.input : c.normal);
    auto popup = build_popup_url(c.input);
    ASSERT_TRUE(popup);
    EXPECT_EQ(*popup, c.popup);
    EXPECT_EQ(internal_popup_size(*popup), (quorlin::platform::LogicalSize{c.width, 900}));
    // Idempotent on its own result.
    EXPECT_EQ(build_popup_url(*popup).value(), c.popup);
  }
}

TEST(InternalPathTest, RefusedPaths) {
  const std::string refused[] = {
      "", "   ", "\t\r\n", "//host/x", "///x", "/a\\b", "/a\tb", "/x?\x7f", "/x#\xc2\x85" "y",  // U+0085 inside
      "/a\nb", "mailto:team", "tasks:1", "ftp://files/x", "c:/x", "https://example.com/x", "/ok\xff",
  };
  for (const auto& input : refused) {
    SCOPED_TRACE(input);
    ASSERT_FALSE(validate_internal_path(input));
    EXPECT_EQ(validate_internal_path(input).error(), "Expected an internal app path");
    EXPECT_EQ(build_popup_url(input).error(), "Expected an internal app path");
  }
}
