// Replacing a whole file so that a reader, a failing disk or a power cut
// never finds it empty or half-written: the new content goes to a temporary
// file beside it, which is flushed to disk and then renamed over the file,
// and the folder is flushed so that the rename itself lasts.
//
//   auto done = replace_file(folder / "state.json", text);
//   if (!done) return fail("cannot save: " + done.error().text());
//
// Used by every writer of a file that must keep its previous content when
// the write fails (the stores, meta.json, the log's rotation); write_new_file
// is the same for a file that is new (the update download, a kept copy).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/posix_io.h"
#include "util/result.h"

namespace quorlin::platform {

struct FileFailure {
  posix::FileStep step = posix::FileStep::Open;
  int err = 0;  // errno; 0 when a write accepted no bytes

  // The system's text for `err` through `os_text` ("failed to write whole
  // buffer" for 0).
  template <class OsText>
  std::string text(OsText os_text) const {
    return err == 0 ? std::string("failed to write whole buffer") : std::string(os_text(err));
  }
  std::string text() const { return text(posix::os_error); }
};

struct ReplaceOptions {
  // The temporary file: empty for a fresh "<name>.tmp-XXXXXX" beside the
  // file; otherwise this name (in the same folder), created or emptied, for
  // writers that take care themselves that two writes never share it.
  std::filesystem::path temp;
  mode_t mode = 0600;
  // Whether the new content and the rename are flushed to disk before the
  // call returns (false only where losing the new content to a power cut is
  // harmless).
  bool durable = true;
};

// Replaces `target` with `data`. On failure no temporary file is left, and
// the file keeps its previous content unless the rename has already been
// made (step SyncFolder: the new content is in place, complete, but the
// rename may not survive a power cut).
Result<void, FileFailure> replace_file(const std::filesystem::path& target, std::string_view data,
                                       const ReplaceOptions& options = {});

// Creates `path`, which must not exist yet (nor be a link), with `data`,
// flushed to disk. On failure nothing is left at `path` (step Open with
// EEXIST: something else was there already and is untouched).
Result<void, FileFailure> write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

}  // namespace quorlin::platform
