#include "platform/gtk/body_reader.h"

#include <algorithm>

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <new>

#include <fmt/format.h>

namespace quorlin::platform::gtk {

namespace {

// Runs `work` on a worker thread, then `done` with its outcome on the main
// thread.
template <class Out>
void off_main(std::string command, std::function<Result<Out>()> work, std::function<void(Result<Out>)> done) {
  struct Job {
    std::string command;
    std::function<Result<Out>()> work;
    std::function<void(Result<Out>)> done;
    Result<Out> outcome = fail(std::string());
  };
  auto* job = new Job{std::move(command), std::move(work), std::move(done)};
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        // The task owns the job and lets it go after this.
        auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
        job->done(std::move(job->outcome));
      },
      nullptr);
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    try {
      job->outcome = job->work();
    } catch (const std::bad_alloc&) {
      job->outcome = fail(fmt::format("not enough memory to answer {}", job->command));
    }
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

// Reads exactly `size` bytes into `into`; false when the stream ends first
// or fails. A piece at a time, each piece stirring the requests that wait
// for room (the body moves on towards its call).
bool read_exact(GInputStream* stream, char* into, std::size_t size) {
  constexpr std::size_t kPiece = 4 * 1024 * 1024;
  for (std::size_t done = 0; done < size;) {
    const std::size_t want = std::min(kPiece, size - done);
    gsize got = 0;
    if (!g_input_stream_read_all(stream, into + done, want, &got, nullptr, nullptr) || got != want) return false;
    done += want;
    page_memory().stir();
  }
  return true;
}

std::string body_of(std::string_view command) { return fmt::format("the byte body of {}", command); }

}  // namespace

void take_call_room(std::string command, std::string page, std::size_t size,
                    std::function<void(Result<MemoryBudget::Lease>)> done) {
  auto work = [command, page = std::move(page), size]() -> Result<MemoryBudget::Lease> {
    const MemoryBudget::PageTurn turn(page);
    auto lease = take_body_room(size);
    if (!lease) return fail(page_memory().refusal(body_of(command), size));
    return std::move(*lease);
  };
  off_main<MemoryBudget::Lease>(std::move(command), std::move(work), std::move(done));
}

void take_message_room(std::string command, std::string page, std::size_t text, std::size_t bytes,
                       std::function<void(Result<std::pair<MemoryBudget::Lease, MemoryBudget::Lease>>)> done) {
  using Rooms = std::pair<MemoryBudget::Lease, MemoryBudget::Lease>;
  auto work = [command, page = std::move(page), text, bytes]() -> Result<Rooms> {
    const MemoryBudget::PageTurn turn(page);
    const std::string what = fmt::format("the message of {}", command);
    // One request for both, so that its wait has one bound from its start.
    auto room = take_body_room(text + bytes);
    if (!room) return fail(page_memory().refusal(what, text + bytes));
    MemoryBudget::Lease second = room->split(bytes);
    return Rooms(std::move(*room), std::move(second));
  };
  off_main<Rooms>(std::move(command), std::move(work), std::move(done));
}

void read_call_body(GInputStream* stream, std::string command, std::string page, MemoryBudget::Lease room,
                    std::optional<std::size_t> args_size, std::size_t bytes_size,
                    std::function<void(Result<CallBody>)> done) {
  struct Unref {
    void operator()(GInputStream* s) const { g_object_unref(s); }
  };
  auto held = std::make_shared<MemoryBudget::Lease>(std::move(room));
  auto in = std::shared_ptr<GInputStream>(G_INPUT_STREAM(g_object_ref(stream)), Unref{});
  auto work = [in, held, command, page, args_size, bytes_size]() mutable -> Result<CallBody> {
    const std::string what = body_of(command);
    CallBody body;
    std::string args(args_size.value_or(0), '\0');
    body.bytes.resize(bytes_size);
    if (!read_exact(in.get(), args.data(), args.size()) ||
        !read_exact(in.get(), reinterpret_cast<char*>(body.bytes.data()), body.bytes.size())) {
      return fail(fmt::format("{} is shorter than it says", what));
    }
    char one = 0;
    gsize more = 0;
    if (g_input_stream_read_all(in.get(), &one, 1, &more, nullptr, nullptr) && more != 0) {
      return fail(fmt::format("{} is longer than it says", what));
    }
    // The stream lets its copy of the body go; the arguments are parsed
    // here, off the main thread, leasing their own memory as they are read,
    // and their text goes once parsed.
    in.reset();
    if (args_size) {
      const MemoryBudget::PageTurn turn(page);
      auto read = read_args_releasing(command, std::move(args));
      if (!read) return fail(std::move(read).error());
      body.args = std::move(read).value();
      held->shrink_to(held->size() - std::min(held->size(), *args_size));
    }
    body.memory = std::make_shared<MemoryBudget::Lease>(std::move(*held));
    return body;
  };
  off_main<CallBody>(std::move(command), std::move(work), std::move(done));
}

}  // namespace quorlin::platform::gtk
