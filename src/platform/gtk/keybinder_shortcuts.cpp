/*
 * Registers system-wide hotkeys through keybinder. Accelerator text is parsed, then named in GTK's
 * accelerator syntax, and that key string is both the key of bindings_ and what keybinder binds
 * and unbinds. Each callback lives in a heap Binding; keybinder carries its address as user data
 * and hands it back to on_key.
 */
#include "platform/gtk/keybinder_shortcuts.h"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <fmt/format.h>

#include "platform/gtk/gtk_menu.h"

namespace quorlin::platform::gtk {

// Owned by a unique_ptr in bindings_, so its address stays fixed until unbind or destruction.
struct KeybinderShortcuts::Binding {
  std::function<void()> on_pressed;
};

namespace {
void on_key(const char*, void* data) {
  auto* binding = static_cast<KeybinderShortcuts::Binding*>(data);
  if (binding->on_pressed) binding->on_pressed();
}
}  // namespace

// Empty on a parse failure or a null name; bind refuses empty, so "" is never a key of bindings_.
std::string keybinder_keystring(const std::string& accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return {};
  gchar* name = gtk_accelerator_name(parsed->key, GdkModifierType(parsed->modifiers));
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

KeybinderShortcuts::KeybinderShortcuts() {
  // Shared by every instance, so keybinder_init runs once per process.
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  keybinder_set_use_cooked_accelerators(FALSE);
}

KeybinderShortcuts::~KeybinderShortcuts() {
  for (auto& [keystring, binding] : bindings_) {
    keybinder_unbind(keystring.c_str(), &on_key);
  }
}

Status KeybinderShortcuts::bind(const std::string& accelerator, std::function<void()> on_pressed) {
  std::string keystring = keybinder_keystring(accelerator);
  if (keystring.empty()) return fail(fmt::format("invalid shortcut `{}`", accelerator));
  if (bindings_.count(keystring)) return fail(fmt::format("the shortcut `{}` is already registered", accelerator));
  auto binding = std::make_unique<Binding>(Binding{std::move(on_pressed)});
  // On failure the unique_ptr frees the Binding; it enters the map only once keybinder holds its
  // address.
  if (!keybinder_bind(keystring.c_str(), &on_key, binding.get())) {
    return fail(fmt::format("the shortcut `{}` is taken by another program", accelerator));
  }
  bindings_.emplace(keystring, std::move(binding));
  return Status{};
}

Status KeybinderShortcuts::unbind(const std::string& accelerator) {
  std::string keystring = keybinder_keystring(accelerator);
  auto it = bindings_.find(keystring);
  if (it == bindings_.end()) return fail(fmt::format("the shortcut `{}` is not registered", accelerator));
  // Unbinding before erase leaves keybinder no pointer to the freed Binding.
  keybinder_unbind(keystring.c_str(), &on_key);
  bindings_.erase(it);
  return Status{};
}

bool KeybinderShortcuts::is_bound(const std::string& accelerator) const {
  return bindings_.count(keybinder_keystring(accelerator)) != 0;
}

}  // namespace quorlin::platform::gtk
