#include "lib/commands/dispatch.h"

#include <fmt/format.h>

#include "lib/commands/command_table.h"

namespace quorlin::shell::commands {

bool dispatch_command(const platform::AppHandle& app, const platform::CommandCall& call) {
  const CommandSpec* spec = find_command(call.name());
  if (spec == nullptr) return false;
  if (spec->thread == Thread::Main) {
    spec->run(Invocation{app, call});
    return true;
  }
  // The task owns its copy of the call and answers it; nothing waits for it.
  // A runtime that no longer takes tasks (the application is ending) leaves
  // the call to be answered here.
  if (!app.runtime().spawn([app, call, spec] { spec->run(Invocation{app, call}); })) {
    call.reject(fmt::format("{} is not run: the application is shutting down", call.name()));
  }
  return true;
}

}  // namespace quorlin::shell::commands
