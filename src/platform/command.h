// Command calls from pages: the body and the one-shot answer channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlin::platform {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
// Answers and event payloads keep the member order of the records they hold.
using OrderedJson = nlohmann::ordered_json;

// The body of a call: normally a JSON value of named arguments; a page may
// send raw bytes instead.
using CommandBody = std::variant<Json, Bytes>;

// Answers a call at most once, from any thread. Later answers are ignored.
class Responder {
 public:
  using Sink = std::function<void(bool ok, OrderedJson value)>;
  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  bool resolve(OrderedJson value) const { return answer(true, std::move(value)); }
  bool reject(OrderedJson value) const { return answer(false, std::move(value)); }
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
  };
  bool answer(bool ok, OrderedJson value) const {
    if (!state_ || state_->done.exchange(true)) return false;
    if (state_->sink) state_->sink(ok, std::move(value));
    return true;
  }
  std::shared_ptr<State> state_;
};

}  // namespace quorlin::platform
