// The recording_upload command around the uploader.
#include <mutex>
#include <set>

#include "manifest/app_config.h"
#include "recording/meta.h"
#include "recording/service.h"
#include "recording/store.h"
#include "recording/upload.h"
#include "recording/upload_address.h"
#include "recording/upload_messages.h"

namespace quorlin::recording {

namespace {

// The recording folders whose upload is running in this process. A second
// upload of the same recording would race the first on its meta.json and its
// parts, so it is refused while the first runs.
class UploadsInProgress {
 public:
  // insert().second is false when `key` is already present, so only the first caller for a folder
  // gets the claim.
  bool begin(const std::string& key) {
    std::lock_guard lock(mu_);
    return running_.insert(key).second;
  }
  void end(const std::string& key) {
    std::lock_guard lock(mu_);
    running_.erase(key);
  }

 private:
  std::mutex mu_;
  std::set<std::string> running_;
};

UploadsInProgress& uploads_in_progress() {
  // The function-local static is built once, on first use, with thread-safe initialisation, and is
  // shared by every upload in the process.
  static UploadsInProgress uploads;
  return uploads;
}

class UploadClaim {
 public:
  // held_ is initialised after key_ because members initialise in declaration order, so begin()
  // sees the moved-in key rather than the moved-from parameter.
  explicit UploadClaim(std::string key) : key_(std::move(key)), held_(uploads_in_progress().begin(key_)) {}
  ~UploadClaim() {
    // Only a claim that won begin() releases the key; a refused claim must not erase the entry of
    // the upload that is still running.
    if (held_) uploads_in_progress().end(key_);
  }
  UploadClaim(const UploadClaim&) = delete;
  UploadClaim& operator=(const UploadClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_;
};

}  // namespace

Status recording_upload(const platform::AppHandle& app, RecordingManager& manager, const std::string& id,
                        UploadAuth auth) {
  {
    // The lock lives only in this block, so the manager is not held during the long upload below.
    auto active = manager.active.lock();
    if (active->has_value() && (*active)->id == id) return fail(std::string("recording is still in progress"));
  }

  const bool allow_non_production = !manifest::is_production_identifier(app.info().identifier);
  auto origin = check_upload_address(auth.api_base_url, allow_non_production);
  if (!origin) return fail(origin.error());
  auth.api_base_url = std::move(origin).value();

  auto folder = recording_dir(app, id);
  if (!folder) return fail(folder.error());

  // The key is the lexically normalised folder path, so "a/./b" and "a/b" count as one folder.
  UploadClaim claim(folder->lexically_normal().string());
  if (!claim.held()) return fail(std::string("recording upload already in progress"));

  Status uploaded = upload_recording(app, *folder, id, auth);
  if (uploaded) return uploaded;

  // The text is copied so that the same message goes into both the recording:error event and the
  // returned failure.
  const std::string message = uploaded.error();
  {
    MetaSaveLock lock(id);
    // Only a meta.json still in the uploading state becomes upload_failed; one that cannot be
    // loaded, or that is in any other state, is left as it is.
    if (auto meta = load_meta(*folder); meta && meta->state == states::kUploading) {
      meta->state = std::string(states::kUploadFailed);
      (void)save_meta(*folder, *meta);
    }
  }
  (void)app.emit(std::string(kRecordingErrorEvent), to_payload(RecordingError{std::string(kUploadFailedCode), message}));
  return fail(message);
}

}  // namespace quorlin::recording
