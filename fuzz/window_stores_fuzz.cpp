// The window-state store files as the application reads them at start:
// the focus-window list, the main-window, organisation and companion stores.
// The input is written as each file of a fresh application's data folder,
// then each store is read through its loader.
#include <fstream>

#include "fuzz/fuzz_app.h"
#include "fuzz/fuzz_support.h"
#include "windowing/service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlin;
  fuzz::FuzzApp fuzz_app;
  const platform::AppHandle app = fuzz_app.app();
  std::filesystem::create_directories(app.dirs().data);
  for (const char* name : {"focus-windows.json", "main-window.json", "org-state.json", "nubbo-companion.json"}) {
    std::ofstream(fuzz_app.data_file(name), std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                                    static_cast<std::streamsize>(size));
  }
  (void)windowing::load_focus_windows(app);
  (void)windowing::load_main_window_path(app);
  (void)windowing::take_update_restart_path(app);
  (void)windowing::get_synced_organization_slug(app);
  (void)windowing::load_companion_settings(app);
  return 0;
}
