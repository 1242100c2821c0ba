// The application menu: File, Edit, View, Window and Help, with the nine
// items of the application's own.
#pragma once

#include "platform/app.h"
#include "util/result.h"

namespace quorlin::desktop {

// A fresh, complete menu. The developer-tools item exists only when the
// identifier is not the production one.
Result<platform::Menu> build_app_menu(const platform::AppHandle& app);

}  // namespace quorlin::desktop
