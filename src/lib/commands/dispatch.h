// The entry of every admitted native command call.
#pragma once

#include "platform/app.h"

namespace quorlin::shell::commands {

// Routes `call` to its command by exact name. True when the name is a
// command's: a main-thread command has then been answered, a task command
// runs on the async runtime and answers from there. False for any other
// name; the call is left unanswered.
//
// Expects as managed state of `app`: recording::RecordingManager (recording
// commands) and platform::CredentialStore (credential commands).
bool dispatch_command(const platform::AppHandle& app, const platform::CommandCall& call);

}  // namespace quorlin::shell::commands
