// The main thread's event loop on the GLib main context: jobs posted from any
// thread run in order on the thread that runs the GLib main loop (the GTK
// main thread).
#pragma once

#include <deque>
#include <mutex>
#include <thread>

#include "platform/event_loop.h"

typedef struct _GMainLoop GMainLoop;

namespace quorlin::platform {

class GlibEventLoop final : public EventLoop {
 public:
  // The calling thread becomes the main thread.
  GlibEventLoop();
  ~GlibEventLoop() override;

  bool post(Job job) override;
  bool is_main_thread() const override;

  // Runs the GLib main loop until quit(). Main thread only.
  void run();
  // Stops the loop (from any thread): later posts fail, queued jobs are dropped.
  void quit();
  bool stopped() const;

 private:
  void drain();
  static int dispatch(void* self);

  mutable std::mutex mu_;
  std::deque<Job> queue_;
  unsigned source_ = 0;  // the pending idle source that drains the queue
  bool stopped_ = false;
  std::thread::id main_id_;
  GMainLoop* loop_ = nullptr;
};

}  // namespace quorlin::platform
