#include "platform/gtk/body_reader.h"

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

#include "platform/memory_budget.h"

namespace quorlin::platform::gtk {

namespace {

struct Job {
  GInputStream* stream;
  std::string command;
  std::string page;
  std::optional<std::size_t> args_size;
  std::size_t bytes_size;
  std::function<void(Result<CallBody>)> done;
  Result<CallBody> outcome = fail(std::string());
  ~Job() { g_clear_object(&stream); }
};

// Reads exactly `size` bytes into `into`; false when the stream ends first
// or fails.
bool read_exact(GInputStream* stream, char* into, std::size_t size) {
  gsize got = 0;
  return size == 0 || (g_input_stream_read_all(stream, into, size, &got, nullptr, nullptr) && got == size);
}

Result<CallBody> read(Job& job) {
  const MemoryBudget::PageTurn turn(job.page);
  const std::string what = fmt::format("the byte body of {}", job.command);
  const std::size_t args_size = job.args_size.value_or(0);
  const std::size_t total = args_size + job.bytes_size;
  auto lease = page_memory().take(total, kPageMemoryWait);
  if (!lease) return fail(page_memory().refusal(what, total));
  CallBody body;
  std::string args(args_size, '\0');
  body.bytes.resize(job.bytes_size);
  if (!read_exact(job.stream, args.data(), args.size()) ||
      !read_exact(job.stream, reinterpret_cast<char*>(body.bytes.data()), body.bytes.size())) {
    return fail(fmt::format("{} is shorter than it says", what));
  }
  char one = 0;
  gsize more = 0;
  if (g_input_stream_read_all(job.stream, &one, 1, &more, nullptr, nullptr) && more != 0) {
    return fail(fmt::format("{} is longer than it says", what));
  }
  // The stream lets its copy of the body go; the arguments, read here,
  // lease their own memory, and their text goes once parsed.
  g_clear_object(&job.stream);
  if (job.args_size) {
    auto read = read_args_releasing(job.command, std::move(args));
    if (!read) return fail(std::move(read).error());
    body.args = std::move(read).value();
  }
  lease->shrink_to(job.bytes_size);
  body.memory = std::make_shared<MemoryBudget::Lease>(std::move(*lease));
  return body;
}

}  // namespace

void read_call_body(GInputStream* stream, std::string command, std::string page, std::optional<std::size_t> args_size,
                    std::size_t bytes_size, std::function<void(Result<CallBody>)> done) {
  auto* job = new Job{G_INPUT_STREAM(g_object_ref(stream)), std::move(command), std::move(page), args_size,
                      bytes_size, std::move(done)};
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
      job->outcome = read(*job);
    } catch (const std::bad_alloc&) {
      job->outcome = fail(fmt::format("not enough memory to answer {}", job->command));
    }
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

}  // namespace quorlin::platform::gtk
