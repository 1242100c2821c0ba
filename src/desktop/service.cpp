#include "desktop/service.h"

#include "platform/log.h"

namespace quorlin::desktop {
namespace {

constexpr std::string_view kTarget = "app_lib";

void log_not_available(std::string_view operation) {
  platform::log::warn(kTarget, "{}", not_available(operation).error);
}

}  // namespace

// ---- spell check ----

const json::Record<SpellcheckBlock>& json_record(json::Tag<SpellcheckBlock>) {
  static const auto record = json::Record<SpellcheckBlock>("SpellcheckBlock")
                                 .required("id", &SpellcheckBlock::id)
                                 .required("text", &SpellcheckBlock::text);
  return record;
}

void write_json(json::Writer& w, const SpellcheckIssue& issue) {
  w.begin_object()
      .member("blockId", issue.block_id)
      .member("start", issue.start)
      .member("length", issue.length)
      .member("word", issue.word)
      .key("suggestions")
      .begin_array();
  for (const std::string& s : issue.suggestions) w.value(s);
  w.end_array().end_object();
}

// ---- share sheet and attachments ----

Status show_share_sheet(const platform::Window&, const std::string&, double, double, double, double) {
  return not_available("show_share_sheet");
}

Result<std::vector<std::filesystem::path>> pick_attachment_files(const platform::AppHandle&,
                                                                 const platform::WebviewInfo&) {
  return not_available("pick_attachment_files");
}

// ---- quick capture, deep links, second launch ----

void register_quick_capture_shortcut(const platform::AppHandle&) {
  // Adding the global-shortcut facility is the first step; this build has
  // no such facility yet, so quick capture stays off.
  platform::log::warn(kTarget, "Global shortcut plugin unavailable, quick capture disabled: {}",
                      "the global-shortcut facility is not available yet");
}

void handle_deep_link(const platform::AppHandle&, const platform::OrderedJson&) {
  log_not_available("handle_deep_link");
}

void handle_second_instance(const platform::AppHandle&, const std::vector<std::string>&, const std::string&) {
  log_not_available("handle_second_instance");
}

}  // namespace quorlin::desktop
