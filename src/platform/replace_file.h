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
// A process killed during a write leaves its temporary file behind;
// remove_stale_temporaries clears those at the next start.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// The name replace_file gives a fresh temporary file of a target named
// `target_name`: "<target_name>.tmp-" and six of mkstemp's letters or digits.
bool is_temporary_name(std::string_view name, std::string_view target_name);

// Removes the temporary files that interrupted writes of `target` left
// beside it: regular files whose name is_temporary_name. Nothing else is
// touched (a folder or a link of such a name, a name of other length or
// letters, another file's temporaries). Only for a file that this process
// alone writes, before it first reads or writes it, so that no write of its
// own is in flight. Answers how many it removed; a folder it cannot read
// removes nothing.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

// Creates `path`, which must not exist yet (nor be a link), with `data`,
// flushed to disk. On failure nothing is left at `path` (step Open with
// EEXIST: something else was there already and is untouched).
Result<void, FileFailure> write_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

}  // namespace quorlin::platform
