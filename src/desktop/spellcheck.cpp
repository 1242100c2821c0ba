// The spell-check command's types. No checker runs on this platform: the
// command reads its blocks and answers no issue.
#include "desktop/service.h"

namespace quorlin::desktop {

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

}  // namespace quorlin::desktop
