/*
 * Builds the application context at start. parse_semver checks the configured version, and
 * load_default_icon decodes the standard-size PNG from the icon table. build_application_context
 * gathers configuration, icon, identity, access record and assets into one shared read-only
 * object. build_on_context_thread runs such a builder on a dedicated thread with an 8 MiB stack,
 * waits for it, and turns a thrown exception or a null result into a failure.
 */
#include "lib/context.h"

#include <pthread.h>

#include <charconv>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "assets/asset_table.h"
#include "platform/log.h"
#include "util/png_decoder.h"

namespace quorlin::shell {

namespace {
// Accepts "0" but rejects "01" and "". from_chars rejects any sign and any value above 2^64-1. The
// whole field must be consumed, so "3a" fails.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::optional<SemanticVersion> parse_semver(std::string_view text) {
  SemanticVersion v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

namespace {
// The icon at the system's standard icon size: 32 pixels where the system
// names none, as here.
constexpr int kStandardIconSize = 32;

Result<RgbaImage> load_default_icon(const assets::EmbeddedAssetTable* icons) {
  if (icons == nullptr) return fail("the executable carries no application icons");
  // With size 32 the key is "/32x32.png".
  const std::string key = fmt::format("/{0}x{0}.png", kStandardIconSize);
  auto png = icons->get(key);
  if (!png) return fail(fmt::format("icon `{}` not found", key));
  auto picture = png::decode(*png);
  if (!picture) return fail(picture.error());
  return RgbaImage{picture->width, picture->height, std::move(picture->rgba)};
}
}  // namespace

std::shared_ptr<const ApplicationContext> build_application_context(const assets::EmbeddedAssetTable* assets,
                                                                    const assets::EmbeddedAssetTable* icons) {
  auto context = std::make_shared<ApplicationContext>();
  context->config = manifest::build_app_configuration();
  context->assets = assets;
  // A failed icon is only logged; default_window_icon stays empty and building continues.
  if (auto icon = load_default_icon(icons)) {
    context->default_window_icon = std::move(icon.value());
  } else {
    platform::log::warn("app_lib", "failed to load the default window icon from the application icon resource: {}",
                        icon.error());
  }
  auto version = parse_semver(context->config.version);
  // A bad version throws. Under build_on_context_thread, that exception becomes the returned
  // failure text.
  if (!version) throw std::runtime_error(fmt::format("invalid version `{}`", context->config.version));
  context->identity = PackageIdentity{context->config.product_name, *version, "The Quorlin team",
                                      "Quorlin Desktop - Project Management Platform", "quorlin-desktop"};
  context->access = manifest::build_access_record();
  return context;
}

Result<std::shared_ptr<const ApplicationContext>> build_on_context_thread(
    std::function<std::shared_ptr<const ApplicationContext>()> build) {
  struct Job {
    std::function<std::shared_ptr<const ApplicationContext>()> build;
    std::shared_ptr<const ApplicationContext> result;
    std::string error;
  } job{std::move(build), nullptr, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        pthread_setname_np(pthread_self(), "app-context");
        try {
          j->result = j->build();
        } catch (const std::exception& e) {
          j->error = e.what();
        } catch (...) {
          j->error = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // When creation fails, no thread ran and job is untouched.
  if (rc != 0) return fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  // A builder that returns null without throwing is reported as "no context".
  if (!job.result) return fail(job.error.empty() ? std::string("no context") : job.error);
  return job.result;
}

}  // namespace quorlin::shell
