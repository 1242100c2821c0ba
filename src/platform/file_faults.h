// For tests: makes one step of writing files fail, as a full or failing disk
// does, so every writer's failure handling can be checked.
//
//   {
//     posix::FileFault fault(posix::FileStep::Rename, folder, ENOSPC);
//     EXPECT_FALSE(store->save());     // the rename of any file in `folder` fails
//   }
//   EXPECT_TRUE(store->save());        // the fault is gone with the object
//
// One fault at a time, for the whole process. Without one, the functions of
// platform/posix_io.h only load one null pointer before their system call.
#pragma once

#include <filesystem>

#include "platform/posix_io.h"

namespace quorlin::platform::posix {

class FileFault {
 public:
  // While this object lives, `step` fails with `err` for every file at or
  // below `where` (for SyncFolder: the folder `where` or one below it; for
  // Rename: either name). A failing Write first writes part of its data,
  // like a write that fills the disk, unless the data is one byte or less.
  FileFault(FileStep step, const std::filesystem::path& where, int err);
  ~FileFault();
  FileFault(const FileFault&) = delete;
  FileFault& operator=(const FileFault&) = delete;

  // How many times the step has failed so far.
  int hits() const;

  struct State;

 private:
  State* state_;  // kept for the rest of the process: a writer may still be looking at it
};

}  // namespace quorlin::platform::posix
