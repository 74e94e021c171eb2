#include "util/deadline_sweep.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace md {

namespace asio = boost::asio;

// The pending deadlines of one context and the timer that strikes them.
class DeadlineSweep final : public asio::execution_context::service {
 public:
  using key_type = DeadlineSweep;
  inline static asio::execution_context::id id;
  // The timer is made here, so that the timer service is there before this one and goes after it.
  explicit DeadlineSweep(asio::execution_context& ctx)
      : service(ctx), ioc_(static_cast<asio::io_context&>(ctx)), timer_(ioc_) {}
  ~DeadlineSweep() override { pending_.clear(); }

  void Add(SweptDeadline& d) {
    pending_.push_back(d);
    // A timer already set for this deadline or an earlier one serves it too.
    if (!armed_ || d.due_ < armed_at_) Arm(d.due_);
  }

 private:
  void Arm(std::chrono::steady_clock::time_point when) {
    armed_ = true;
    armed_at_ = when;
    const unsigned generation = ++generation_;
    // Set from one of the context's handlers, the wait is not counted as the context's work (and
    // counted again while it completes): a context whose work has ended stops though it is set.
    // Set from outside (before the context runs), it counts as any wait does.
    const bool uncounted = ioc_.get_executor().running_in_this_thread();
    timer_.expires_at(when);  // a wait set for a later time ends, aborted
    timer_.async_wait([this, generation, uncounted](const boost::system::error_code& ec) {
      if (uncounted) ioc_.get_executor().on_work_started();
      if (ec || generation != generation_) return;  // shut down, or re-armed earlier
      armed_ = false;
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto it = pending_.begin(); it != pending_.end();) {
        SweptDeadline& d = *it;
        if (d.due_ > now) {
          if (!next || d.due_ < *next) next = d.due_;
          ++it;
          continue;
        }
        it = pending_.erase(it);
        d.struck_ = true;
        d.cancel_(d.socket_);
      }
      if (next) Arm(*next);
    });
    if (uncounted) ioc_.get_executor().on_work_finished();
  }

  void shutdown() override { timer_.cancel(); }

  asio::io_context& ioc_;
  boost::intrusive::list<
      SweptDeadline,
      boost::intrusive::member_hook<SweptDeadline, SweptDeadline::Hook, &SweptDeadline::hook_>,
      boost::intrusive::constant_time_size<false>>
      pending_;
  asio::steady_timer timer_;
  bool armed_ = false;
  std::chrono::steady_clock::time_point armed_at_;
  unsigned generation_ = 0;
};

DeadlineSweep& DeadlineSweepOf(asio::execution_context& ctx) {
  return asio::use_service<DeadlineSweep>(ctx);
}

void SweptDeadline::Add(DeadlineSweep& sweep) {
  sweep.Add(*this);
}

}  // namespace md
