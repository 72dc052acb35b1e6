#include "platform/context.h"

namespace kavrel::platform {

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  std::weak_ptr<State> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->cancelled.store(true);
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx.state_->deadline = deadline;
  return {ctx, cancel};
}

bool Context::Cancelled() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load()) return true;
  }
  return false;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  std::optional<TimePoint> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

bool Context::Done() const {
  if (Cancelled()) return true;
  auto deadline = Deadline();
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace kavrel::platform
