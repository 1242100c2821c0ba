#include "lib/facilities/page_lanes.h"

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/json.h"

namespace quorlin::shell::facilities {
namespace {

// What a call's arguments hold of the pages' budget while it lives: the tree
// read from the page's text as read_args leased it, or a byte body's bytes.
std::size_t argument_bytes(const platform::CommandCall& call) {
  if (const auto* args = std::get_if<platform::JsonArgs>(&call.body()); args != nullptr && *args) {
    return (*args)->memory_bytes() * platform::kArgsMemoryFactor;
  }
  if (const auto* bytes = std::get_if<platform::Bytes>(&call.body())) return bytes->size();
  return 0;
}

std::string waiting_refusal(const platform::CommandCall& call) {
  return platform::page_memory().refusal(fmt::format("the waiting call {}", call.name()), kLaneCallBytes);
}

// The lanes and page of the call a lane runs on this thread.
thread_local const PageLanes* t_running_lanes = nullptr;
thread_local const std::pair<std::string, std::string>* t_running_page = nullptr;

}  // namespace

std::size_t lane_waiting_max_bytes() { return platform::page_memory().capacity() / 8; }

std::optional<PageLanes::Waiting> PageLanes::take_from_largest(const Page& caller) {
  auto largest = pages_.end();
  for (auto it = pages_.begin(); it != pages_.end(); ++it) {
    if (largest == pages_.end() || it->second.waiting > largest->second.waiting) largest = it;
  }
  if (largest == pages_.end() || largest->second.waiting <= caller.waiting) return std::nullopt;
  Page& page = largest->second;
  Lane* newest = nullptr;
  for (auto& [_, lane] : page.lanes) {
    // Writes kept for a page that went come before any newer call in their
    // lane: a lane whose newest call is one holds nothing to give up.
    if (!lane.queue.empty() && !lane.queue.back().gone &&
        (newest == nullptr || lane.queue.back().order > newest->queue.back().order)) {
      newest = &lane;
    }
  }
  if (newest == nullptr) return std::nullopt;
  Waiting taken = std::move(newest->queue.back());
  newest->queue.pop_back();
  page.waiting -= taken.holds();
  page.held -= taken.holds() + taken.arguments;
  waiting_ -= taken.holds();
  --count_;
  // Its lane is running (a lane with waiting calls always is): the drain
  // forgets it once it is empty.
  return taken;
}

void PageLanes::admit(const std::string& lane_name, const platform::CommandCall& call, Run run, Kind kind) {
  const PageKey key{call.webview().window_label, call.webview().label};
  std::optional<Waiting> refused;  // a call of another page that gave up its place
  bool queued = false, start = false, shutting_down = false;
  {
    std::lock_guard lock(mu_);
    shutting_down = runtime_.is_shutting_down();
    auto page = shutting_down ? pages_.end() : pages_.try_emplace(key).first;
    // What the call holds while it waits (taken on the main thread: never
    // waiting for room).
    std::optional<platform::MemoryBudget::Lease> lease;
    std::optional<platform::SmallCallRoom> place;
    if (!shutting_down) {
      // Held as the calling page's.
      const platform::MemoryBudget::PageTurn turn(page_turn(call.webview()));
      if (waiting_ + kLaneCallBytes <= max_waiting_) {
        lease = platform::page_memory().take(kLaneCallBytes);
        if (!lease && (place = platform::take_small_call_room(kLaneCallBytes))) lease = platform::page_memory().empty();
      }
      if (!lease) {
        refused = take_from_largest(page->second);
        if (refused) {
          lease = platform::page_memory().empty();
          lease->absorb(std::move(refused->lease));
          place = std::move(refused->place);
        }
      }
    }
    if (lease) {
      Waiting waiting;
      waiting.order = next_order_++;
      waiting.call = std::make_shared<const platform::CommandCall>(call);
      waiting.run = std::move(run);
      waiting.arguments = argument_bytes(call);
      waiting.lease = std::move(*lease);
      waiting.place = std::move(place);
      waiting.kind = kind;
      if (kind == Kind::kWrites) waiting.write = platform::PageWrites::begin();
      const std::size_t arguments = waiting.arguments;
      Page& p = page->second;
      Lane& lane = p.lanes[lane_name];
      lane.queue.push_back(std::move(waiting));
      p.waiting += kLaneCallBytes;
      p.held += kLaneCallBytes + arguments;
      waiting_ += kLaneCallBytes;
      ++count_;
      if (!lane.running) lane.running = start = true;
      queued = true;
    } else if (page != pages_.end()) {
      forget_if_idle(page);
    }
  }
  // Answers go outside the lock.
  if (shutting_down) {
    call.reject(fmt::format("{} is not run: the application is shutting down", call.name()));
    return;
  }
  if (!queued) {
    call.reject(waiting_refusal(call));
    return;
  }
  if (refused) refused->call->reject(waiting_refusal(*refused->call));
  // The drain is counted as the runtime's work until the lane is empty.
  if (start) (void)runtime_.spawn_blocking([self = shared_from_this(), key, lane_name] { self->drain(key, lane_name); });
}

void PageLanes::drain(const PageKey& key, const std::string& lane_name) {
  t_running_lanes = this;
  t_running_page = &key;
  // What its calls ask of the pages' memory takes this page's turns.
  const platform::MemoryBudget::PageTurn turn(page_turn(platform::WebviewInfo{key.second, key.first, {}}));
  for (;;) {
    Waiting job;
    std::function<void()> hook;
    std::vector<Waiting> dropped;  // at shutdown, answered outside the lock
    {
      std::lock_guard lock(mu_);
      auto page = pages_.find(key);
      auto lane = page->second.lanes.find(lane_name);
      if (runtime_.is_shutting_down()) {
        // At shutdown the calls that only read are answered without running;
        // writes still run, in order.
        auto& queue = lane->second.queue;
        for (auto it = queue.begin(); it != queue.end();) {
          if (it->kind == Kind::kWrites) {
            ++it;
            continue;
          }
          page->second.waiting -= it->holds();
          page->second.held -= it->holds() + it->arguments;
          waiting_ -= it->holds();
          --count_;
          dropped.push_back(std::move(*it));
          it = queue.erase(it);
        }
      }
      if (lane->second.queue.empty()) {
        page->second.lanes.erase(lane);
        forget_if_idle(page);
        t_running_lanes = nullptr;
        t_running_page = nullptr;
      } else {
        job = std::move(lane->second.queue.front());
        lane->second.queue.pop_front();
        page->second.waiting -= job.holds();
        waiting_ -= job.holds();
        --count_;
        // Until it has run, a write keeps its page's objects (its open
        // file) through any going, as it did while it waited.
        lane->second.running_write = job.kind == Kind::kWrites;
        lane->second.running_gone = std::move(job.gone);
        hook = taken_hook_;
      }
    }
    for (Waiting& w : dropped) {
      w.let_go();
      w.call->reject(fmt::format("{} is not run: the application is shutting down", w.call->name()));
    }
    dropped.clear();
    if (!job.call) return;
    if (hook) hook();
    job.run(*job.call);
    const std::size_t held = job.holds() + job.arguments;
    job = {};  // the call, its arguments and its lease go
    std::shared_ptr<void> gone;  // the goings' clean-up it held runs outside the lock
    std::lock_guard lock(mu_);
    Page& page = pages_.find(key)->second;
    page.held -= held;
    Lane& lane = page.lanes.find(lane_name)->second;
    lane.running_write = false;
    gone = std::move(lane.running_gone);
  }
}

void PageLanes::forget_if_idle(std::map<PageKey, Page>::iterator page) {
  if (page->second.lanes.empty() && page->second.held == 0) pages_.erase(page);
}

namespace {

// Runs its action when the last write kept for a page that went lets go.
struct AfterKept {
  std::function<void()> then;
  explicit AfterKept(std::function<void()> f) : then(std::move(f)) {}
  AfterKept(const AfterKept&) = delete;
  AfterKept& operator=(const AfterKept&) = delete;
  ~AfterKept() {
    if (!then) return;
    try {
      then();
    } catch (...) {
      // What runs here lets go of objects; it has no one to answer.
    }
  }
};

}  // namespace

void PageLanes::page_gone(const std::string& window_label, std::function<void()> then) {
  std::vector<Waiting> dropped;
  auto after = std::make_shared<AfterKept>(std::move(then));
  // A write kept from an earlier going holds that going's action too: each
  // runs once the writes it waits for have run (the earlier first when both
  // wait for the same write).
  auto keep = [&after](std::shared_ptr<void>& gone) {
    gone = gone ? std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(after, std::move(gone))
                : std::shared_ptr<void>(after);
  };
  {
    std::lock_guard lock(mu_);
    for (auto page = pages_.lower_bound(PageKey{window_label, std::string()});
         page != pages_.end() && page->first.first == window_label;) {
      auto next = std::next(page);
      for (auto& [_, lane] : page->second.lanes) {
        if (lane.running_write) keep(lane.running_gone);
        std::deque<Waiting> kept;
        for (Waiting& w : lane.queue) {
          if (w.kind == Kind::kWrites) {
            keep(w.gone);
            kept.push_back(std::move(w));
            continue;
          }
          page->second.waiting -= w.holds();
          page->second.held -= w.holds() + w.arguments;
          waiting_ -= w.holds();
          --count_;
          dropped.push_back(std::move(w));
        }
        // A running lane forgets itself when its last call ends.
        lane.queue = std::move(kept);
      }
      page = next;
    }
  }
  after.reset();  // runs `then` now when no write was kept
  for (Waiting& w : dropped) {
    w.let_go();
    w.call->reject(fmt::format("the page that called {} has gone", w.call->name()));
  }
}

std::size_t PageLanes::held_by(const platform::WebviewInfo& page) const {
  std::lock_guard lock(mu_);
  auto it = pages_.find(PageKey{page.window_label, page.label});
  return it == pages_.end() ? 0 : it->second.held;
}

void PageLanes::set_taken_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  taken_hook_ = std::move(hook);
}

std::size_t PageLanes::waiting_bytes() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::size_t PageLanes::waiting_calls() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::shared_ptr<PageLanes> page_lanes(const platform::AppHandle& app) {
  return shared_state<PageLanes>(app, [&app] { return std::make_shared<PageLanes>(app.runtime()); });
}

std::size_t held_by_running_page() {
  if (t_running_lanes == nullptr || t_running_page == nullptr) return 0;
  std::lock_guard lock(t_running_lanes->mu_);
  auto it = t_running_lanes->pages_.find(*t_running_page);
  return it == t_running_lanes->pages_.end() ? 0 : it->second.held;
}

}  // namespace quorlin::shell::facilities
