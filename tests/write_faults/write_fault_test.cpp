// Every file the application writes, with each step of the write failing in
// turn (open, a write the disk takes only part of, fsync, rename, the
// folder's fsync): the previous content stays and reads back, the failure is
// reported in the writer's words, no temporary file stays behind, and the
// next write succeeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "manifest/app_config.h"
#include "platform/file_faults.h"
#include "platform/headless/headless_platform.h"
#include "platform/log.h"
#include "platform/manifest_updater.h"
#include "platform/store.h"
#include "recording/meta.h"
#include "recording/os_error.h"
#include "tests/support/app_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/updates/test_signing.h"
#include "windowing/service.h"

namespace quorlin {
namespace {

namespace fs = std::filesystem;
using platform::posix::FileFault;
using platform::posix::FileStep;

// The names in `dir`, recursively, relative to it.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One writer of one file, set up in a folder of its own.
class Writer {
 public:
  virtual ~Writer() = default;
  // The folder the file lies in (the fault applies to it and below).
  virtual fs::path folder() const = 0;
  // Writes `value`; the writer's error message on failure.
  virtual Status write(const std::string& value) = 0;
  // The value the file holds, read back as the application reads it.
  virtual std::string read() = 0;
  // The message of a failure of `step` with `err`; none where the writer
  // has nobody to report to (the log, about its own file).
  virtual std::optional<std::string> message(FileStep step, int err) const = 0;
};

using WriterFactory = std::function<std::unique_ptr<Writer>(const fs::path& root)>;

// ---- the window-state stores, through their operations ----

class StoreWriter : public Writer {
 public:
  using Write = std::function<Status(const platform::AppHandle&, const std::string&)>;
  using Read = std::function<std::string(const platform::Store&)>;

  StoreWriter(const fs::path& root, std::string file, std::string failed_save, Write write, Read read)
      : file_(std::move(file)), failed_save_(std::move(failed_save)), write_(std::move(write)), read_(std::move(read)) {
    auto o = test_support::headless_options(root);
    platform_ = std::make_unique<platform::HeadlessPlatform>(std::move(o));
    platform_->app().manage(std::make_shared<manifest::AppConfiguration>(manifest::build_app_configuration()));
    fs::create_directories(folder());
  }
  fs::path folder() const override { return platform_->app().dirs().data; }
  Status write(const std::string& value) override { return write_(platform_->app(), value); }
  std::string read() override {
    platform::StoreRegistry fresh;  // from the disk, not the running application's copy
    auto store = fresh.open(folder() / file_);
    if (!store) return "<unreadable: " + store.error() + ">";
    return read_(**store);
  }
  std::optional<std::string> message(FileStep, int err) const override {
    return fmt::format(fmt::runtime(failed_save_), platform::posix::os_error(err));
  }

 private:
  std::string file_;
  std::string failed_save_;
  Write write_;
  Read read_;
  std::unique_ptr<platform::HeadlessPlatform> platform_;
};

std::string string_at(const platform::Store& store, const char* key) {
  auto v = store.get(key);
  return v && v->is_string() ? v->get<std::string>() : "<none>";
}

WriterFactory main_window() {
  return [](const fs::path& root) {
    return std::make_unique<StoreWriter>(
        root, "main-window.json", "Failed to save main window store: {}",
        [](const platform::AppHandle& app, const std::string& v) { return windowing::save_main_window_path(app, "/" + v); },
        [](const platform::Store& s) { return string_at(s, "last_path").substr(1); });
  };
}

WriterFactory org_state() {
  return [](const fs::path& root) {
    return std::make_unique<StoreWriter>(
        root, "org-state.json", "Failed to save org state store: {}",
        [](const platform::AppHandle& app, const std::string& v) { return windowing::sync_organization_slug(app, v); },
        [](const platform::Store& s) { return string_at(s, "current_org_slug"); });
  };
}

WriterFactory companion() {
  return [](const fs::path& root) {
    return std::make_unique<StoreWriter>(
        root, "nubbo-companion.json", "Failed to save Nubbo companion position: {}",
        [](const platform::AppHandle& app, const std::string& v) {
          return windowing::save_companion_anchor(app, std::stod(v), 0);
        },
        [](const platform::Store& s) {
          auto v = s.get("anchorX");
          return v && v->is_number() ? fmt::format("{}", v->get<double>()) : "<none>";
        });
  };
}

WriterFactory focus_windows() {
  return [](const fs::path& root) {
    return std::make_unique<StoreWriter>(
        root, "focus-windows.json", "Failed to save focus windows store: {}",
        [](const platform::AppHandle& app, const std::string& v) {
          return windowing::save_focus_windows(app, {{"focus-1", "/notes/" + v, v, 10, 20, 300, 200}});
        },
        [](const platform::Store& s) {
          auto v = s.get("windows");
          if (!v || !v->is_array() || v->size() != 1) return std::string("<none>");
          return (*v)[0].value("title", std::string("<none>"));
        });
  };
}

// ---- meta.json of a recording ----

class MetaWriter : public Writer {
 public:
  explicit MetaWriter(const fs::path& root)
      : folder_(root / "recordings" / "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f") {
    fs::create_directories(folder_);
  }
  fs::path folder() const override { return folder_; }
  Status write(const std::string& value) override {
    recording::RecordingMeta meta;
    meta.id = recording::recording_id_of(folder_);
    meta.state = "uploading";
    meta.uploaded_bytes = std::stoull(value);
    return recording::save_meta(folder_, meta);
  }
  std::string read() override {
    auto meta = recording::load_meta(folder_);
    if (!meta) return "<unreadable: " + meta.error() + ">";
    return meta->uploaded_bytes ? std::to_string(*meta->uploaded_bytes) : "<none>";
  }
  std::optional<std::string> message(FileStep step, int err) const override {
    const bool renaming = step == FileStep::Rename || step == FileStep::SyncFolder;
    return (renaming ? "rename meta: " : "write meta tmp: ") + recording::os_error_text(err);
  }

 private:
  fs::path folder_;
};

// ---- the log ----

constexpr std::string_view kLogTarget = "write_faults";

// The message of the file's last line; "<broken>" when any line is not a
// whole log line.
std::string last_logged(const fs::path& file) {
  const auto lines = lines_of(test_support::read_file(file));
  std::string last = "<none>";
  const std::string mark = fmt::format("][{}][INFO] ", kLogTarget);
  for (const auto& line : lines) {
    const auto at = line.find(mark);
    if (!line.starts_with("[") || at == std::string::npos) return "<broken>";
    last = line.substr(at + mark.size());
  }
  return last;
}

class LogWriter : public Writer {
 public:
  // `limit`: the size limit. Starting (`at_start`): each write stops logging,
  // makes a record and starts again, over a file that holds one line and so
  // has reached the limit; otherwise each write is one record made while
  // logging runs.
  LogWriter(const fs::path& root, std::uint64_t limit, bool at_start)
      : folder_(root / "logs"), limit_(limit), at_start_(at_start) {
    platform::log::reset_for_tests();
    fs::create_directories(folder_);
    if (!at_start_) {
      sink_ = platform::log::add_sink([this](const platform::log::Record& r, std::string_view) { seen_ = r.message; });
      if (!platform::log::start(config())) throw std::runtime_error("the log does not start");
    }
  }
  ~LogWriter() override { platform::log::reset_for_tests(); }

  fs::path folder() const override { return folder_; }
  Status write(const std::string& value) override {
    if (!at_start_) {
      platform::log::info(kLogTarget, "{}", value);
      // The record reaches the sinks whatever happens to the file.
      if (seen_ != value) return fail("the record did not reach the sinks");
      return {};
    }
    platform::log::stop();
    platform::log::info(kLogTarget, "{}", value);
    return platform::log::start(config());
  }
  std::string read() override { return last_logged(file()); }
  // Starting answers the failure to begin a new file; a running log has
  // nobody to tell about its own file (the record still reaches the sinks).
  std::optional<std::string> message(FileStep, int err) const override {
    if (!at_start_) return std::nullopt;
    return fmt::format("cannot begin a new log file {}: {}", file().string(), platform::posix::os_error(err));
  }

 private:
  fs::path file() const { return folder_ / "Quorlin.log"; }
  platform::log::LogConfig config() const {
    platform::log::LogConfig c;
    c.to_stdout = false;
    c.file = file();
    c.size_limit = limit_;
    return c;
  }

  fs::path folder_;
  std::uint64_t limit_;
  bool at_start_;
  platform::log::SinkId sink_{};
  std::string seen_;
};

// One line is 45 bytes ("[yyyy-mm-dd][hh:mm:ss][write_faults][INFO] 101"):
// a limit of 40 makes every record after the first begin a new file.
WriterFactory log_starting() {
  return [](const fs::path& root) { return std::make_unique<LogWriter>(root, 40, true); };
}
WriterFactory log_rotating() {
  return [](const fs::path& root) { return std::make_unique<LogWriter>(root, 40, false); };
}
WriterFactory log_appending() {
  return [](const fs::path& root) { return std::make_unique<LogWriter>(root, 1'000'000, false); };
}

// ---- the updater's download ----

constexpr unsigned char kMsiMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

class KeepingLauncher : public platform::InstallerLauncher {
 public:
  platform::UpdateTarget target() const override { return {"windows-x86_64", platform::InstallerKind::kMsi}; }
  bool installation_returns() const override { return true; }
  Status launch(const fs::path& installer, platform::InstallerFormat, const std::vector<std::string>&) override {
    // Keeps what it was given, then clears up as an installer does.
    last = test_support::read_file(installer).substr(sizeof kMsiMagic);
    std::error_code ec;
    fs::remove_all(installer.parent_path(), ec);
    return {};
  }
  std::string last = "<none>";
};

class UpdateWriter : public Writer {
 public:
  explicit UpdateWriter(const fs::path& root) : folder_(root / "tmp"), launcher_(std::make_shared<KeepingLauncher>()) {
    fs::create_directories(folder_);
    platform::UpdaterSettings settings;
    settings.endpoints = {"https://127.0.0.1/latest.json"};  // never asked: only the download is made
    settings.pubkey = key_.public_setting();
    settings.app_version = "1.0.33";
    auto fetch = [this](const platform::UpdateHttpRequest&) -> Result<platform::UpdateHttpResponse> {
      return platform::UpdateHttpResponse{200, {}, body_};
    };
    updater_ = std::make_unique<platform::ManifestUpdater>(std::move(settings), platform::UpdateComparator{}, fetch,
                                                           launcher_, nullptr, folder_);
  }
  fs::path folder() const override { return folder_; }
  Status write(const std::string& value) override {
    body_.assign(reinterpret_cast<const char*>(kMsiMagic), sizeof kMsiMagic);
    body_ += value;
    platform::UpdateRecord record;
    record.version = "1.0.34";
    record.download_url = "https://127.0.0.1/Quorlin.msi";
    record.signature = key_.signature_setting(body_);
    auto done = updater_->download_and_install(record);
    if (!done) return fail(done.error());
    return {};
  }
  std::string read() override { return launcher_->last; }
  std::optional<std::string> message(FileStep, int err) const override {
    return "could not write the update installer: " + platform::posix::os_error(err);
  }

 private:
  fs::path folder_;
  testing::TestKey key_;
  std::string body_;
  std::shared_ptr<KeepingLauncher> launcher_;
  std::unique_ptr<platform::ManifestUpdater> updater_;
};

WriterFactory update_download() {
  return [](const fs::path& root) { return std::make_unique<UpdateWriter>(root); };
}
WriterFactory meta_json() {
  return [](const fs::path& root) { return std::make_unique<MetaWriter>(root); };
}

// ---- the table ----

struct Case {
  std::string writer;
  FileStep step;
  int err;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.writer << " failing at " << platform::posix::file_step_name(c.step) << " with "
      << platform::posix::os_error(c.err);
}

struct WriterRow {
  std::string name;
  WriterFactory make;
  std::vector<FileStep> steps;  // the steps this writer takes
};

const std::vector<FileStep> kAllSteps = {FileStep::Open, FileStep::Write, FileStep::Sync, FileStep::Rename,
                                         FileStep::SyncFolder};

const std::vector<WriterRow>& writers() {
  static const std::vector<WriterRow> rows = {
      {"main_window_json", main_window(), kAllSteps},
      {"org_state_json", org_state(), kAllSteps},
      {"nubbo_companion_json", companion(), kAllSteps},
      {"focus_windows_json", focus_windows(), kAllSteps},
      {"meta_json", meta_json(), kAllSteps},
      // A new log file replaces the old one by a rename, unflushed.
      {"log_start", log_starting(), {FileStep::Open, FileStep::Rename}},
      {"log_rotation", log_rotating(), {FileStep::Open, FileStep::Rename}},
      {"log_append", log_appending(), {FileStep::Write}},
      // A fresh file in a folder of its own: nothing to rename.
      {"update_download", update_download(), {FileStep::Open, FileStep::Write, FileStep::Sync}},
  };
  return rows;
}

int error_for(FileStep step) {
  switch (step) {
    case FileStep::Open: return EACCES;
    case FileStep::Write: return ENOSPC;
    case FileStep::Sync: return EIO;
    case FileStep::Rename: return EXDEV;
    case FileStep::SyncFolder: return EIO;
  }
  return EIO;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto& row : writers()) {
    for (FileStep step : row.steps) out.push_back({row.name, step, error_for(step)});
  }
  return out;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string step(platform::posix::file_step_name(info.param.step));
  for (char& c : step) {
    if (c == ' ') c = '_';
  }
  return info.param.writer + "_" + step;
}

class WriteFault : public ::testing::TestWithParam<Case> {
 protected:
  test_support::TempDir root_{"quorlin-write-faults"};
};

TEST_P(WriteFault, KeepsThePreviousContentAndRecovers) {
  const Case& c = GetParam();
  const auto row = std::find_if(writers().begin(), writers().end(), [&](const WriterRow& r) { return r.name == c.writer; });
  ASSERT_NE(row, writers().end());
  auto writer = row->make(root_.path());

  ASSERT_TRUE(writer->write("101"));
  ASSERT_EQ(writer->read(), "101");
  const std::set<std::string> before = listing(writer->folder());

  Status failed;
  {
    FileFault fault(c.step, writer->folder(), c.err);
    failed = writer->write("202");
    EXPECT_GE(fault.hits(), 1) << "the step was never taken";
  }
  if (auto message = writer->message(c.step, c.err)) {
    ASSERT_FALSE(failed) << "the failure was reported as success";
    EXPECT_EQ(failed.error(), *message);
  } else {
    EXPECT_TRUE(failed) << failed.error();
  }
  // The order of the steps shows here too: a failed fsync of the temporary
  // file keeps the old content, so the flush comes before the rename (a
  // power cut never finds an empty file); after a failed flush of the folder
  // the rename has been made, and the file holds the new content, whole.
  EXPECT_EQ(writer->read(), c.step == FileStep::SyncFolder ? "202" : "101");
  EXPECT_EQ(listing(writer->folder()), before) << "a temporary file was left behind";

  ASSERT_TRUE(writer->write("303"));
  EXPECT_EQ(writer->read(), "303");
  EXPECT_EQ(listing(writer->folder()), before);
}

INSTANTIATE_TEST_SUITE_P(EveryWriterEveryStep, WriteFault, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace quorlin
