// Assembly of the application: what `run` wires together before the event
// loop takes over the main thread.
#pragma once

#include <memory>

#include "lib/context.h"
#include "platform/app.h"

namespace quorlin::platform {
class CredentialStore;
}

namespace quorlin::shell {

// Registers the facilities in their fixed order, installs the command
// handler, the recording manager, the menu and window listeners, the
// context with its access record and asset protocol, and the credential
// store. The setup step is run separately, once the loop is ready.
void assemble_application(const platform::AppHandle& app, std::shared_ptr<const ApplicationContext> context,
                          std::shared_ptr<platform::CredentialStore> credentials);

// Exit status of a fatal start-up failure.
inline constexpr int kFatalExitStatus = 101;

}  // namespace quorlin::shell
