/*
 * Reads and writes a recording's meta.json through the JSON record descriptions and a pretty
 * writer, and serializes the saves of one recording with a per-recording re-entrant lock.
 * load_meta reads the whole file within a size cap and parses it. save_meta renders the text and
 * checks it against the same cap, then replaces the file through a temporary file while holding
 * the lock. The locks live in a process-wide table keyed by the folder's last path component: an
 * entry is created on first use and erased when the last holder or waiter releases it.
 * remove_meta_leftover takes the same lock, so it cannot delete the temporary file of a save that
 * is in flight.
 */
#include "recording/meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>

#include <fmt/core.h>

#include "platform/command.h"
#include "platform/posix_io.h"
#include "platform/replace_file.h"
#include "recording/os_error.h"

namespace quorlin::recording {

namespace {

// meta.json is a small record, read and written whole. Its one member of
// free size is the event context a page handed over, whose text is at most
// kArgsMaxBytes; a file up to that size is read, and no save writes a larger
// one, so every meta.json the application writes it can read back.
constexpr std::size_t kMaxMetaBytes = platform::kArgsMaxBytes;

// Keys match the CompletedPart record, so an entry written here reads back.
void write_part(json::Writer& w, const CompletedPart& part) {
  w.begin_object().member("partNumber", part.part_number).member("etag", part.etag).end_object();
}

}  // namespace

const json::Record<CompletedPart>& json_record(json::Tag<CompletedPart>) {
  static const auto record = json::Record<CompletedPart>("CompletedPart")
                                 .required("partNumber", &CompletedPart::part_number)
                                 .required("etag", &CompletedPart::etag);
  return record;
}

const json::Record<RecordingMeta>& json_record(json::Tag<RecordingMeta>) {
  using M = RecordingMeta;
  // Every key is defaulted, so a file missing any of them still parses, with the struct's
  // initialisers filling the gaps (for example, state becomes "recorded").
  static const auto record = json::Record<M>("RecordingMeta")
                                 .defaulted("id", &M::id)
                                 .defaulted("startedAt", &M::started_at)
                                 .defaulted("durationMs", &M::duration_ms)
                                 .defaulted("pausedMs", &M::paused_ms)
                                 .defaulted("state", &M::state)
                                 .defaulted("eventId", &M::event_id)
                                 .defaulted("eventContext", &M::event_context)
                                 .defaulted("summaryTemplate", &M::summary_template)
                                 .defaulted("moduleType", &M::module_type)
                                 .defaulted("moduleId", &M::module_id)
                                 .defaulted("uploadedBytes", &M::uploaded_bytes)
                                 .defaulted("apiRecordingId", &M::api_recording_id)
                                 .defaulted("partSize", &M::part_size)
                                 .defaulted("completedParts", &M::completed_parts)
                                 .defaulted("organizationId", &M::organization_id)
                                 .defaulted("interrupted", &M::interrupted);
  return record;
}

Result<std::string> meta_to_text(const RecordingMeta& m) {
  json::Writer w(json::Writer::Style::Pretty, 512);
  w.begin_object()
      .member("id", m.id)
      .member("startedAt", m.started_at)
      .member("durationMs", m.duration_ms)
      .member("pausedMs", m.paused_ms)
      .member("state", m.state);
  if (m.event_id) w.member("eventId", *m.event_id);
  // A context holding JSON null is left out like an absent one, so it reads back as absent rather
  // than as null.
  if (m.event_context && !m.event_context->is_null()) w.key("eventContext").json(*m.event_context);
  if (m.summary_template) w.member("summaryTemplate", *m.summary_template);
  if (m.module_type) w.member("moduleType", *m.module_type);
  if (m.module_id) w.member("moduleId", *m.module_id);
  if (m.uploaded_bytes) w.member("uploadedBytes", *m.uploaded_bytes);
  if (m.api_recording_id) w.member("apiRecordingId", *m.api_recording_id);
  if (m.part_size) w.member("partSize", *m.part_size);
  if (!m.completed_parts.empty()) {
    w.key("completedParts").begin_array();
    for (const CompletedPart& part : m.completed_parts) write_part(w, part);
    w.end_array();
  }
  if (m.organization_id) w.member("organizationId", *m.organization_id);
  // Unlike the optional members, interrupted is always written.
  w.member("interrupted", m.interrupted).end_object();
  return std::move(w).finish();
}

Result<RecordingMeta> meta_from_text(std::string_view text) { return json::read_text<RecordingMeta>(text); }

Result<RecordingMeta> load_meta(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kMetaFile;
  std::string text;
  // EFBIG marks a file over the cap, and that case is reported as a parse failure. Any other
  // nonzero error number gets the system's text under "read meta:".
  if (const int err = platform::posix::read_file(file, text, kMaxMetaBytes); err == EFBIG) {
    return fail(fmt::format("parse meta: the file is larger than {} bytes", kMaxMetaBytes));
  } else if (err != 0) {
    return fail("read meta: " + os_error_text(err));
  }
  Result<RecordingMeta> meta = meta_from_text(text);
  if (!meta) return fail("parse meta: " + meta.error());
  return meta;
}

Status save_meta(const std::filesystem::path& folder, const RecordingMeta& meta) {
  Result<std::string> text = meta_to_text(meta);
  if (!text) return fail("serialize meta: " + text.error());
  // Refusing the text here keeps load_meta able to read back everything save_meta writes.
  if (text->size() > kMaxMetaBytes) {
    return fail(fmt::format("serialize meta: the text would be larger than {} bytes", kMaxMetaBytes));
  }

  const std::filesystem::path tmp = folder / kMetaTmpFile;
  const std::filesystem::path file = folder / kMetaFile;
  // The lock is taken only after serializing, so it covers just the write of the shared temporary
  // name and the rename.
  MetaSaveLock lock(recording_id_of(folder));

  platform::ReplaceOptions options;
  options.temp = tmp;
  options.mode = 0644;
  auto replaced = platform::replace_file(file, *text, options);
  if (!replaced) {
    const platform::FileFailure& failure = replaced.error();
    // Failures at the rename or the folder flush are worded "rename meta:", and every earlier step
    // "write meta tmp:".
    const bool renaming =
        failure.step == platform::posix::FileStep::Rename || failure.step == platform::posix::FileStep::SyncFolder;
    return fail((renaming ? "rename meta: " : "write meta tmp: ") +
                failure.text([](int err) { return os_error_text(err); }));
  }
  return {};
}

bool remove_meta_leftover(const std::filesystem::path& folder) {
  MetaSaveLock lock(recording_id_of(folder));
  const std::filesystem::path tmp = folder / kMetaTmpFile;
  struct stat st {};
  // lstat does not follow a link of that name. A missing file or any non-regular entry returns
  // false untouched, and true is returned only when unlink succeeds.
  if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(tmp.c_str()) == 0;
}

// ---- save locks ----

namespace {

struct LockTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::recursive_mutex>, std::less<>> locks;
};

LockTable& lock_table() {
  // The table is never destroyed, so a lock released during static teardown still finds it.
  static LockTable* table = new LockTable();  // lives for the whole process
  return *table;
}

}  // namespace

MetaSaveLock::MetaSaveLock(std::string_view recording_id) : key_(recording_id) {
  LockTable& table = lock_table();
  {
    std::lock_guard guard(table.mu);
    // operator[] creates an empty slot for a new id. The mutex is shared, so it outlives the
    // erasure of its entry while any copy holder remains.
    auto& slot = table.locks[key_];
    if (!slot) slot = std::make_shared<std::recursive_mutex>();
    mutex_ = slot;
  }
  // Waiting happens after table.mu is released, so a busy recording never stalls the locks of
  // other recordings.
  mutex_->lock();
}

MetaSaveLock::~MetaSaveLock() {
  mutex_->unlock();
  LockTable& table = lock_table();
  std::lock_guard guard(table.mu);
  // This copy is dropped before the count is read: use_count is then 1 only when the table's
  // pointer is the last one, and any waiter still holds its own copy, which keeps the entry.
  mutex_.reset();
  // Drop the entry once nobody holds or waits for it.
  auto it = table.locks.find(key_);
  if (it != table.locks.end() && it->second.use_count() == 1) table.locks.erase(it);
}

std::string recording_id_of(const std::filesystem::path& folder) {
  // Example: "recs/abc/" keeps its trailing slash and so has an empty filename; parent_path gives
  // "recs/abc", and the id is "abc". "recs/abc" gives "abc" directly.
  std::filesystem::path p = folder.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return p.filename().string();
}

}  // namespace quorlin::recording
