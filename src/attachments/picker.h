// The attachment picker: the file-open dialog over the calling window, each
// picked file admitted to the file-system scope by its exact path, and the
// picked paths as the answer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/app.h"
#include "util/result.h"

namespace quorlin::attachments {

// The command body; runs as a task. Refuses a page that may not use the
// dialog facility's open command ("This window cannot open an attachment
// picker"), a picked URL ("Expected a local attachment path") and a dialog
// that was never shown ("channel closed"); a cancelled dialog answers none.
Result<std::vector<std::filesystem::path>> pick_attachment_files(const platform::AppHandle& app,
                                                                 const platform::WebviewInfo& webview);

// The shorter form of an extended-length path ("\\?\C:\dir\file" ->
// "C:\dir\file") when it means the same file without the prefix; any other
// path unchanged.
std::string simplify_extended_path(const std::string& path);

}  // namespace quorlin::attachments
