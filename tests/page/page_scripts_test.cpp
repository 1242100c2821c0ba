// The embedded page scripts are the files of src/platform/page, in order.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/page/page_scripts.h"

// Checks that page_scripts() holds one entry per script, in injection order. Each entry's text
// must equal, byte for byte, the file of that name read from QUORLIN_PAGE_DIR in binary mode.
TEST(PageScriptsTest, EmbeddedInInjectionOrderAsWritten) {
  const char* order[] = {"core", "deep_link", "dialog", "fs",      "global_shortcut", "log",
                         "notification", "opener", "process", "sql", "store",          "updater"};
  const auto& scripts = quorlin::platform::page_scripts();
  // An added or removed script fails here before any names are compared.
  ASSERT_EQ(scripts.size(), std::size(order));
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(scripts[i].name, order[i]);
    std::ifstream in(std::string(QUORLIN_PAGE_DIR) + "/" + order[i] + ".js", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(scripts[i].text, text.str()) << order[i];
  }
}
