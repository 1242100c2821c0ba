// "fs": files in the application's own folders. Every path is made absolute
// (against options.baseDir when relative), normalised, and its symbolic links
// resolved; both the normalised and the resolved path must pass the
// file-system scope, whose deny entries win. The resolved path is then opened
// below the scope folder it lies in, following no link on the way.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lib/facilities/all.h"
#include "lib/facilities/scoped_files.h"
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
  std::FILE* file = nullptr;
  explicit LineReader(std::FILE* f) : file(f) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() {
    if (file != nullptr) std::fclose(file);
  }
};

std::string os_error(std::string_view what, const fs::path& p, int err = errno) {
  return fmt::format("failed to {} {}: {}", what, p.string(), std::strerror(err));
}

// Opens a scoped path below its folder; CallError "failed to open ..." when
// that fails.
int open_or_refuse(const ScopedPath& p, int flags, mode_t mode = 0) {
  int fd = open_scoped(p, flags, mode);
  if (fd < 0) refuse(os_error("open", p.real));
  return fd;
}

std::string read_all(const ScopedPath& p) {
  OpenFile file(open_or_refuse(p, O_RDONLY));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(os_error("read", p.real));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Every command that names a path opens it below its scope folder, so no
// component can be a link swapped in after the scope check.
class FsFacility final : public TableFacility {
 public:
  FsFacility() : TableFacility("fs") {
    on("exists", [this](const Args& a) {
      // What cannot be reached below the scope folder does not exist here.
      int fd = open_scoped(checked(a), O_PATH);
      if (fd >= 0) ::close(fd);
      return OrderedJson(fd >= 0);
    });
    on("mkdir", [this](const Args& a) {
      ScopedPath p = checked(a);
      if (int err = make_scoped_folder(p, option_flag(a.object("options"), "recursive", false)); err != 0) {
        refuse(os_error("create folder", p.real, err));
      }
      return OrderedJson(nullptr);
    });
    on("open", [this](const Args& a) {
      ScopedPath p = checked(a);
      const Json& o = a.object("options");
      bool append = option_flag(o, "append", false);
      bool write = option_flag(o, "write", false) || append;
      bool read = option_flag(o, "read", !write);
      int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
      if (append) flags |= O_APPEND;
      if (option_flag(o, "truncate", false)) flags |= O_TRUNC;
      if (option_flag(o, "create", false)) flags |= O_CREAT;
      if (option_flag(o, "createNew", false)) flags |= O_CREAT | O_EXCL;
      auto file = std::make_shared<OpenFile>(open_or_refuse(p, flags, 0644));
      return OrderedJson(resources(app())->add(a.call().webview().window_label, std::move(file)));
    });
    on("read_dir", [this](const Args& a) {
      ScopedPath p = checked(a);
      int fd = open_or_refuse(p, O_RDONLY | O_DIRECTORY);
      DIR* dir = ::fdopendir(fd);
      if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        refuse(os_error("read folder", p.real, err));
      }
      std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
      OrderedJson out = OrderedJson::array();
      for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
          if (errno != 0) refuse(os_error("read folder", p.real));
          break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Links are told apart from what they point to, which is looked at
        // (as before) only for its kind.
        struct stat own {}, target {};
        bool has_own = ::fstatat(::dirfd(dir), e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
        bool link = has_own && S_ISLNK(own.st_mode);
        bool has_target = link ? ::fstatat(::dirfd(dir), e->d_name, &target, 0) == 0 : has_own;
        if (!link) target = own;
        out.push_back({{"name", path_json(fs::path(std::string(name)))},
                       {"isDirectory", has_target && S_ISDIR(target.st_mode)},
                       {"isFile", has_target && S_ISREG(target.st_mode)},
                       {"isSymlink", link}});
      }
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
      ScopedPath p = checked(a);
      std::string data = read_all(p);
      if (!text::is_valid_utf8(data)) refuse(fmt::format("{} is not valid UTF-8 text", p.real.string()));
      return OrderedJson(std::move(data));
    });
    on("read_text_file_lines", [this](const Args& a) {
      ScopedPath p = checked(a);
      int fd = open_or_refuse(p, O_RDONLY);
      std::FILE* file = ::fdopen(fd, "rb");
      if (file == nullptr) {
        int err = errno;
        ::close(fd);
        refuse(os_error("open", p.real, err));
      }
      auto reader = std::make_shared<LineReader>(file);
      return OrderedJson(resources(app())->add(a.call().webview().window_label, reader));
    });
    on("read_text_file_lines_next", [this](const Args& a) {
      auto reader = resources(app())->get<LineReader>(a.call().webview().window_label, a.rid());
      char* buf = nullptr;
      std::size_t cap = 0;
      ssize_t n = ::getline(&buf, &cap, reader->file);
      std::unique_ptr<char, void (*)(void*)> owned(buf, std::free);
      if (n < 0) return OrderedJson(nullptr);
      std::string line(buf, static_cast<std::size_t>(n));
      if (!line.empty() && line.back() == '\n') line.pop_back();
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
      ScopedPath p = checked(a);
      std::vector<std::uint8_t> data = a.bytes("data");
      const Json& o = a.object("options");
      int flags = O_WRONLY;
      flags |= option_flag(o, "append", false) ? O_APPEND : O_TRUNC;
      if (option_flag(o, "create", true)) flags |= O_CREAT;
      if (option_flag(o, "createNew", false)) flags |= O_CREAT | O_EXCL;
      OpenFile file(open_or_refuse(p, flags, 0644));
      write_all(file.fd, data, p.real.string());
      return OrderedJson(nullptr);
    });
  }

 private:
  ScopedPath checked(const Args& a) const {
    std::string raw = a.string("path");
    fs::path p(raw);
    if (auto base = a.object("options").find("baseDir"); base != a.object("options").end() && !base->is_null()) {
      if (!base->is_string()) a.invalid("options", "baseDir must be a folder name");
      if (p.is_relative()) p = base_directory(app(), base->get<std::string>()) / p;
    }
    return scoped(app(), p.string());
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
