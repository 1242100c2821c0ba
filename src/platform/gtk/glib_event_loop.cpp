#include "platform/gtk/glib_event_loop.h"

#include <glib.h>

namespace quorlin::platform {

GlibEventLoop::GlibEventLoop() : main_id_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

GlibEventLoop::~GlibEventLoop() {
  quit();
  std::lock_guard lock(mu_);
  if (source_ != 0) g_source_remove(source_);
  g_main_loop_unref(loop_);
}

bool GlibEventLoop::post(Job job) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  queue_.push_back(std::move(job));
  if (source_ == 0) {
    // One idle source drains the queue, so jobs keep their order; a post
    // from the main thread itself never runs the job inline.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GlibEventLoop::dispatch, this, nullptr);
  }
  return true;
}

int GlibEventLoop::dispatch(void* self) {
  static_cast<GlibEventLoop*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void GlibEventLoop::drain() {
  for (;;) {
    Job job;
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || stopped_) {
        source_ = 0;
        dropped.swap(queue_);
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

bool GlibEventLoop::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

void GlibEventLoop::run() {
  if (!stopped()) g_main_loop_run(loop_);
}

void GlibEventLoop::quit() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  g_main_loop_quit(loop_);
  // Drop queued jobs outside the lock: their destructors may post.
}

bool GlibEventLoop::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace quorlin::platform
