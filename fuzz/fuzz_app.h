// A headless application in a throwaway data folder, for the targets whose
// readers take the application (its stores, its links).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "manifest/app_config.h"
#include "platform/headless/headless_platform.h"
#include "platform/log.h"

namespace quorlin::fuzz {

class FuzzApp {
 public:
  FuzzApp() {
    // Below TMPDIR: scripts/fuzz.sh points it to a folder in memory (the
    // stores flush every save to disk, which would make each run as slow
    // as the disk) and removes that folder afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlin-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    platform::HeadlessPlatform::Options o;
    o.app.info = {"com.quorlin.app", "Quorlin", "1.0.33"};
    o.app.dirs = platform::AppDirs::under_root(root_);
    o.app.log_to_stdout = false;
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
    app().manage(std::make_shared<manifest::AppConfiguration>(manifest::build_app_configuration()));
  }
  ~FuzzApp() {
    platform_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FuzzApp(const FuzzApp&) = delete;
  FuzzApp& operator=(const FuzzApp&) = delete;

  platform::AppHandle app() const { return platform_->app(); }
  std::filesystem::path data_file(std::string_view name) const { return app().dirs().data / name; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
};

}  // namespace quorlin::fuzz
