// The whole application assembled on a platform as the shell does it, with
// an in-memory credential store.
#pragma once

#include <memory>

#include "lib/context.h"
#include "lib/run.h"
#include "platform/credstore/memory_credential_store.h"

namespace quorlin::test_support {

inline void assemble_whole_application(platform::AppHandle app) {
  shell::assemble_application(app, shell::build_application_context(nullptr, nullptr),
                              std::make_shared<platform::MemoryCredentialStore>());
}

}  // namespace quorlin::test_support
