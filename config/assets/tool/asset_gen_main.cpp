// quorlin_asset_gen: turns a web interface folder into an embeddable asset
// table.
//
//   quorlin_asset_gen --input DIR --blob OUT.bin --asm OUT.s --symbol NAME
//                     [--quality 0..11] [--jobs N]
//
// Writes the table blob and an assembler source that embeds it between the
// symbols NAME and NAME_end.
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "assets/generator.h"

namespace {

// Exit status 2 means a command-line error, 1 a generation or write failure, and 0 success.
int usage() {
  std::fputs(
      "usage: quorlin_asset_gen --input DIR --blob OUT.bin --asm OUT.s --symbol NAME "
      "[--quality 0..11] [--jobs N]\n",
      stderr);
  return 2;
}

// The whole text must be a base-10 int; "", "11x", a leading "+" and out-of-range values all fail.
bool parse_number(std::string_view text, int& out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path input, blob_path, asm_path;
  std::string symbol;
  quorlin::assets::GeneratorOptions options;
  // Every option takes a value, so arguments are consumed in pairs. A flag with no value, an
  // unknown flag or a bad number ends with usage, and a repeated flag keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    int number = 0;
    if (arg == "--input") {
      input = value;
    } else if (arg == "--blob") {
      blob_path = value;
    } else if (arg == "--asm") {
      asm_path = value;
    } else if (arg == "--symbol") {
      symbol = value;
    } else if (arg == "--quality" && parse_number(value, number)) {
      options.quality = number;
    } else if (arg == "--jobs" && parse_number(value, number) && number >= 0) {
      options.jobs = static_cast<unsigned>(number);
    } else {
      return usage();
    }
  }
  if (input.empty() || blob_path.empty() || asm_path.empty() || symbol.empty()) return usage();

  try {
    const auto table = quorlin::assets::generate_asset_table(input, options);
    quorlin::assets::write_file_atomically(blob_path, table.blob);
    // The blob is written first, and the assembler source names it by absolute path, so assembling
    // works from any working folder.
    quorlin::assets::write_file_atomically(
        asm_path, quorlin::assets::incbin_assembly(std::filesystem::absolute(blob_path), symbol));
    std::printf("quorlin_asset_gen: %zu files, %zu bytes embedded\n", table.inputs.size(), table.blob.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorlin_asset_gen: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
