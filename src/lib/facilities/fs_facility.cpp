// "fs": files in the application's own folders. Every path is made absolute
// (against options.baseDir when relative), normalised, and its symbolic links
// resolved; both the normalised and the resolved path must pass the
// file-system scope, whose deny entries win.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/facilities/all.h"
#include "manifest/scopes.h"
#include "util/text.h"

namespace quorlin::shell::facilities {

namespace fs = std::filesystem;

namespace {

struct OpenFile {
  int fd = -1;
  explicit OpenFile(int f) : fd(f) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct LineReader {
  std::ifstream in;
};

std::string os_error(std::string_view what, const fs::path& p, int err = errno) {
  return fmt::format("failed to {} {}: {}", what, p.string(), std::strerror(err));
}

class FsFacility final : public TableFacility {
 public:
  FsFacility() : TableFacility("fs") {
    on("exists", [this](const Args& a) {
      std::error_code ec;
      return OrderedJson(fs::exists(checked(a), ec));
    });
    on("mkdir", [this](const Args& a) {
      fs::path p = checked(a);
      std::error_code ec;
      if (option_flag(a.object("options"), "recursive", false)) {
        fs::create_directories(p, ec);
      } else if (!fs::create_directory(p, ec) && !ec) {
        ec = std::make_error_code(std::errc::file_exists);
      }
      if (ec) refuse(os_error("create folder", p, ec.value()));
      return OrderedJson(nullptr);
    });
    on("open", [this](const Args& a) {
      fs::path p = checked(a);
      const Json& o = a.object("options");
      bool append = option_flag(o, "append", false);
      bool write = option_flag(o, "write", false) || append;
      bool read = option_flag(o, "read", !write);
      int flags = O_CLOEXEC | O_NOFOLLOW | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
      if (append) flags |= O_APPEND;
      if (option_flag(o, "truncate", false)) flags |= O_TRUNC;
      if (option_flag(o, "create", false)) flags |= O_CREAT;
      if (option_flag(o, "createNew", false)) flags |= O_CREAT | O_EXCL;
      int fd = ::open(p.c_str(), flags, 0644);
      if (fd < 0) refuse(os_error("open", p));
      return OrderedJson(resources(app())->add(a.call().webview().window_label, std::make_shared<OpenFile>(fd)));
    });
    on("read_dir", [this](const Args& a) {
      fs::path p = checked(a);
      std::error_code ec;
      OrderedJson out = OrderedJson::array();
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        out.push_back({{"name", path_json(it->path().filename())},
                       {"isDirectory", it->is_directory(e2)},
                       {"isFile", it->is_regular_file(e2)},
                       {"isSymlink", it->is_symlink(e2)}});
      }
      if (ec) refuse(os_error("read folder", p, ec.value()));
      return out;
    });
    on("read_file", [this](const Args& a) {
      std::string data = read_all(checked(a));
      OrderedJson out = OrderedJson::array();
      out.get_ref<OrderedJson::array_t&>().reserve(data.size());
      for (unsigned char c : data) out.push_back(c);
      return out;
    });
    on("read_text_file", [this](const Args& a) {
      fs::path p = checked(a);
      std::string data = read_all(p);
      if (!text::is_valid_utf8(data)) refuse(fmt::format("{} is not valid UTF-8 text", p.string()));
      return OrderedJson(std::move(data));
    });
    on("read_text_file_lines", [this](const Args& a) {
      fs::path p = checked(a);
      auto reader = std::make_shared<LineReader>();
      reader->in.open(p, std::ios::binary);
      if (!reader->in) refuse(os_error("open", p));
      return OrderedJson(resources(app())->add(a.call().webview().window_label, reader));
    });
    on("read_text_file_lines_next", [this](const Args& a) {
      auto reader = resources(app())->get<LineReader>(a.call().webview().window_label, a.rid());
      std::string line;
      if (!std::getline(reader->in, line)) return OrderedJson(nullptr);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!text::is_valid_utf8(line)) refuse("line is not valid UTF-8 text");
      return OrderedJson(std::move(line));
    });
    on("write", [this](const Args& a) {
      auto file = resources(app())->get<OpenFile>(a.call().webview().window_label, a.rid());
      std::vector<std::uint8_t> data = a.bytes("data");
      write_all(file->fd, data, "the open file");
      return OrderedJson(data.size());
    });
    on("write_file", [this](const Args& a) {
      fs::path p = checked(a);
      std::vector<std::uint8_t> data = a.bytes("data");
      const Json& o = a.object("options");
      int flags = O_CLOEXEC | O_NOFOLLOW | O_WRONLY;
      flags |= option_flag(o, "append", false) ? O_APPEND : O_TRUNC;
      if (option_flag(o, "create", true)) flags |= O_CREAT;
      if (option_flag(o, "createNew", false)) flags |= O_CREAT | O_EXCL;
      OpenFile file(::open(p.c_str(), flags, 0644));
      if (file.fd < 0) refuse(os_error("open", p));
      write_all(file.fd, data, p.string());
      return OrderedJson(nullptr);
    });
  }

 private:
  fs::path checked(const Args& a) const {
    std::string raw = a.string("path");
    fs::path p(raw);
    if (auto base = a.object("options").find("baseDir"); base != a.object("options").end() && !base->is_null()) {
      if (!base->is_string()) a.invalid("options", "baseDir must be a folder name");
      if (p.is_relative()) p = base_directory(app(), base->get<std::string>()) / p;
    }
    return scoped_path(app(), p.string());
  }

  static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) refuse(os_error("open", p));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) refuse(os_error("read", p));
    return std::move(out).str();
  }

  static void write_all(int fd, const std::vector<std::uint8_t>& data, const std::string& what) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) refuse(fmt::format("failed to write {}: {}", what, std::strerror(errno)));
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

fs::path scoped_path(const platform::AppHandle& app, const std::string& path) {
  auto scope = app.try_state<manifest::FileSystemScope>();
  if (!scope || !fs::path(path).is_absolute()) refuse(manifest::forbidden_path_message(path));
  auto lexical = manifest::normalize_scope_path(path);
  if (!lexical || !scope->is_allowed(*lexical)) refuse(manifest::forbidden_path_message(path));
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::path(*lexical), ec);
  if (ec || !scope->is_allowed(real.string())) refuse(manifest::forbidden_path_message(path));
  return real;
}

std::shared_ptr<TableFacility> make_fs_facility() { return std::make_shared<FsFacility>(); }

}  // namespace quorlin::shell::facilities
