// "fs": files in the application's own folders. Every path is made absolute
// (against options.baseDir when relative), normalised, and its symbolic links
// resolved; both the normalised and the resolved path must pass the
// file-system scope, whose deny entries win. The resolved path is then opened
// below the scope folder it lies in, following no link on the way.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lib/facilities/all.h"
#include "lib/facilities/scoped_files.h"
#include "manifest/scopes.h"
#include "platform/memory_budget.h"
#include "platform/posix_io.h"
#include "util/json.h"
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

std::string too_large(const fs::path& p, std::uint64_t size) {
  return fmt::format(
      "failed to read {}: the file is {} bytes, larger than the {} bytes a file read whole may have ({} of "
      "memory for pages at once)",
      p.string(), size, fs_read_max_bytes(), platform::page_memory().capacity());
}

// Opens a scoped path below its folder, and only a regular file: the open
// does not wait on a FIFO or a device, and anything but a file is refused
// with "failed to {what} {path}: not a file". CallError "failed to open ..."
// when the open fails.
int open_regular(const ScopedPath& p, std::string_view what, int flags, mode_t mode = 0) {
  Fd file(open_scoped(p, flags | O_NONBLOCK, mode));
  if (file.fd < 0) refuse(os_error("open", p.real));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) refuse(os_error(what, p.real));
  if (!S_ISREG(st.st_mode)) refuse(fmt::format("failed to {} {}: not a file", what, p.real.string()));
  const int fl = ::fcntl(file.fd, F_GETFL);
  if (fl < 0 || ::fcntl(file.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) refuse(os_error(what, p.real));
  return file.release();
}

// Reads a regular file whole, into a buffer of its size made once. What the
// answer holds of the pages' budget, its bytes, is held in `lease` before
// the buffer is made: room for what the file holds, so a small file's read
// is a small request. It is read kFsPiece at a time, each piece stirring
// the requests that wait for room (the read moves on). A file that grew
// since it was measured is read on into kFsReadGrowth more bytes, the room
// of both buffers held while it moves.
std::string read_whole(const ScopedPath& p, const platform::CommandCall& call, platform::MemoryBudget::Lease& lease) {
  OpenFile file(open_regular(p, "read", O_RDONLY));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) refuse(os_error("read", p.real));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > fs_read_max_bytes()) refuse(too_large(p.real, size));
  if (size > 0) hold_memory(lease, static_cast<std::size_t>(size), call, platform::kPageMemoryWait);
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  bool grown = false;
  for (;;) {
    char more = 0;
    const bool full = done == data.size();
    if (full && grown) {
      refuse(fmt::format("failed to read {}: the file grew by more than {} bytes while it was read", p.real.string(),
                         kFsReadGrowth));
    }
    // A full buffer is read on by one byte: the file's end, or its growth.
    const ssize_t n = full ? ::read(file.fd, &more, 1)
                           : ::read(file.fd, data.data() + done, std::min(kFsPiece, data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(os_error("read", p.real));
    if (n == 0) break;
    if (full) {
      // Both buffers while it moves (made at their exact size).
      hold_memory(lease, done + kFsReadGrowth, call, platform::kPageMemoryWait);
      std::string larger(done + kFsReadGrowth, '\0');
      std::memcpy(larger.data(), data.data(), done);
      larger[done] = more;
      data.swap(larger);
      std::string().swap(larger);
      lease.shrink_to(data.size());
      grown = true;
    }
    done += static_cast<std::size_t>(n);
    platform::page_memory().stir();
  }
  data.resize(done);
  return data;
}

// Answers the bytes of a file (as text when `text`), with their lease.
void answer_bytes(const platform::CommandCall& call, std::string data, bool text,
                  platform::MemoryBudget::Lease lease) {
  call.responder().resolve_bytes(platform::ByteAnswer{std::move(data), text, std::move(lease)});
}

// Answers `text` as a JSON string built straight into the reply.
void answer_text(const platform::CommandCall& call, std::string_view text) {
  ReplyText reply(call, platform::kPageMemoryWait);
  reply.room(json::quoted_size(text));
  if (!json::append_quoted(reply.text(), text)) refuse("the text is not valid UTF-8");
  std::move(reply).answer();
}

// Every command that names a path opens it below its scope folder, so no
// component can be a link swapped in after the scope check. Every command
// runs on the facility's lane, off the main thread: none of them can hold up
// the windows or other calls, whatever the disk does.
class FsFacility final : public TableFacility {
 public:
  FsFacility() : TableFacility("fs") {
    on_lane("exists", [this](const Args& a) {
      // What cannot be reached below the scope folder does not exist here.
      int fd = open_scoped(checked(a), O_PATH);
      if (fd >= 0) ::close(fd);
      return OrderedJson(fd >= 0);
    });
    on_lane(
        "mkdir",
        [this](const Args& a) {
          ScopedPath p = checked(a);
          if (int err = make_scoped_folder(p, option_flag(a.object("options"), "recursive", false)); err != 0) {
            refuse(os_error("create folder", p.real, err));
          }
          return OrderedJson(nullptr);
        },
        PageLanes::Kind::kWrites);
    on_lane("open", [this](const Args& a) {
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
      auto table = resources(app());
      table->check_room_for_file();
      auto file = std::make_shared<OpenFile>(open_regular(p, "open", flags, 0644));
      return OrderedJson(table->add(a, std::move(file), ResourceTable::Kind::kFile));
    });
    on_lane("read_dir", [this](const Args& a) -> std::optional<OrderedJson> {
      ScopedPath p = checked(a);
      int fd = open_scoped(p, O_RDONLY | O_DIRECTORY);
      if (fd < 0) refuse(os_error("open", p.real));
      DIR* dir = ::fdopendir(fd);
      if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        refuse(os_error("read folder", p.real, err));
      }
      std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
      ReplyText reply(a.call(), platform::kPageMemoryWait);
      reply.room(2);
      reply.text() += '[';
      std::size_t count = 0;
      for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
          if (errno != 0) refuse(os_error("read folder", p.real));
          break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (++count > kFsDirMaxEntries) {
          refuse(fmt::format("failed to read folder {}: it holds more than {} entries", p.real.string(),
                             kFsDirMaxEntries));
        }
        // Links are told apart from what they point to, which is looked at
        // (as before) only for its kind.
        struct stat own {}, target {};
        bool has_own = ::fstatat(::dirfd(dir), e->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
        bool link = has_own && S_ISLNK(own.st_mode);
        bool has_target = link ? ::fstatat(::dirfd(dir), e->d_name, &target, 0) == 0 : has_own;
        if (!link) target = own;
        reply.room(name.size() * 6 + 96);
        std::string& out = reply.text();
        if (count > 1) out += ',';
        out += "{\"name\":";
        if (!json::append_quoted(out, name)) refuse("path contains invalid UTF-8 characters");
        out += ",\"isDirectory\":";
        out += has_target && S_ISDIR(target.st_mode) ? "true" : "false";
        out += ",\"isFile\":";
        out += has_target && S_ISREG(target.st_mode) ? "true" : "false";
        out += ",\"isSymlink\":";
        out += link ? "true}" : "false}";
      }
      reply.text() += ']';
      std::move(reply).answer();
      return std::nullopt;
    });
    on_lane("read_file", [this](const Args& a) -> std::optional<OrderedJson> {
      platform::MemoryBudget::Lease held = platform::page_memory().empty();
      std::string data = read_whole(checked(a), a.call(), held);
      answer_bytes(a.call(), std::move(data), false, std::move(held));
      return std::nullopt;
    });
    on_lane("read_text_file", [this](const Args& a) -> std::optional<OrderedJson> {
      ScopedPath p = checked(a);
      platform::MemoryBudget::Lease held = platform::page_memory().empty();
      std::string data = read_whole(p, a.call(), held);
      if (!text::is_valid_utf8(data)) refuse(fmt::format("{} is not valid UTF-8 text", p.real.string()));
      answer_bytes(a.call(), std::move(data), true, std::move(held));
      return std::nullopt;
    });
    on_lane("read_text_file_lines", [this](const Args& a) {
      ScopedPath p = checked(a);
      auto table = resources(app());
      table->check_room_for_file();
      int fd = open_regular(p, "read", O_RDONLY);
      std::FILE* file = ::fdopen(fd, "rb");
      if (file == nullptr) {
        int err = errno;
        ::close(fd);
        refuse(os_error("open", p.real, err));
      }
      auto reader = std::make_shared<LineReader>(file);
      return OrderedJson(table->add(a, reader, ResourceTable::Kind::kFile));
    });
    on_lane("read_text_file_lines_next", [this](const Args& a) -> std::optional<OrderedJson> {
      auto reader = resources(app())->get<LineReader>(a.call().webview().window_label, a.rid());
      // A line is read in pieces, its memory held as it grows, up to
      // kFsReadMaxBytes.
      platform::MemoryBudget::Lease held = platform::page_memory().empty();
      std::string line;
      bool any = false;
      for (;;) {
        const int c = ::getc_unlocked(reader->file);
        if (c == EOF) {
          if (std::ferror(reader->file)) refuse(fmt::format("failed to read a line: {}", std::strerror(errno)));
          break;
        }
        any = true;
        // Room for the line end beyond the longest line.
        if (line.size() >= kFsReadMaxBytes + 2) refuse(fmt::format("a line is longer than {} bytes", kFsReadMaxBytes));
        if (line.size() == line.capacity()) {
          const std::size_t cap = std::min(kFsReadMaxBytes + 2, std::max<std::size_t>(line.capacity() * 2, 4096));
          hold_memory(held, cap - std::min(cap, held.size()), a.call(), platform::kPageMemoryWait);
          line.reserve(cap);
        }
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
      }
      if (!any) return OrderedJson(nullptr);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!text::is_valid_utf8(line)) refuse("line is not valid UTF-8 text");
      answer_text(a.call(), line);
      return std::nullopt;
    });
    // Writes are the page's data: they still run when the page goes while
    // they wait (PageLanes::page_gone).
    on_lane(
        "write",
        [this](const Args& a) {
          auto file = resources(app())->get<OpenFile>(a.call().webview().window_label, a.rid());
          std::span<const std::uint8_t> data = a.byte_data("data");
          write_all(file->fd, data, "the open file");
          return OrderedJson(data.size());
        },
        PageLanes::Kind::kWrites);
    on_lane(
        "write_file",
        [this](const Args& a) {
          ScopedPath p = checked(a);
          std::span<const std::uint8_t> data = a.byte_data("data");
          const Json& o = a.object("options");
          int flags = O_WRONLY;
          flags |= option_flag(o, "append", false) ? O_APPEND : O_TRUNC;
          if (option_flag(o, "create", true)) flags |= O_CREAT;
          if (option_flag(o, "createNew", false)) flags |= O_CREAT | O_EXCL;
          OpenFile file(open_regular(p, "write", flags, 0644));
          write_all(file.fd, data, p.real.string());
          return OrderedJson(nullptr);
        },
        PageLanes::Kind::kWrites);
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

  // Writes kFsPiece at a time, each piece stirring the requests that wait
  // for room (the write moves on towards giving its bytes back).
  static void write_all(int fd, std::span<const std::uint8_t> data, const std::string& what) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, std::min(kFsPiece, data.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) refuse(fmt::format("failed to write {}: {}", what, std::strerror(errno)));
      done += static_cast<std::size_t>(n);
      platform::page_memory().stir();
    }
  }
};

}  // namespace

std::size_t fs_read_max_bytes() {
  const std::size_t capacity = platform::page_memory().capacity();
  const std::size_t share = capacity > kFsReadHeadroom ? capacity - kFsReadHeadroom : 0;
  return share > kFsReadGrowth ? share - kFsReadGrowth : 0;
}

fs::path scoped_path(const platform::AppHandle& app, const std::string& path) {
  auto scope = app.try_state<manifest::FileSystemScope>();
  if (!scope || !fs::path(path).is_absolute()) refuse(manifest::forbidden_path_message(path));
  auto lexical = manifest::normalize_scope_path(path);
  if (!lexical || !scope->is_allowed(*lexical)) refuse(manifest::forbidden_path_message(path));
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::path(*lexical), ec);
  // A name too long for the file system is no way out of the scope.
  if (ec == std::errc::filename_too_long) refuse(fmt::format("failed to resolve {}: {}", path, ec.message()));
  if (ec || !scope->is_allowed(real.string())) refuse(manifest::forbidden_path_message(path));
  return real;
}

std::shared_ptr<TableFacility> make_fs_facility() { return std::make_shared<FsFacility>(); }

}  // namespace quorlin::shell::facilities
