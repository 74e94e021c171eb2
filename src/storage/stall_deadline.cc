#include "storage/stall_deadline.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace md::storage {

namespace asio = boost::asio;

// The pending limits of one context and the timer that strikes them.
class StallDeadlines final : public asio::execution_context::service {
 public:
  using key_type = StallDeadlines;
  inline static asio::execution_context::id id;
  // The timer is made here, so that the timer service is there before this one and goes after it.
  explicit StallDeadlines(asio::execution_context& ctx)
      : service(ctx), ioc_(static_cast<asio::io_context&>(ctx)), timer_(ioc_) {}
  ~StallDeadlines() override { pending_.clear(); }

  void Add(StallDeadline& d) {
    pending_.push_back(d);
    // A timer already set for this deadline or an earlier one serves it too.
    if (!armed_ || d.due_ < armed_at_) Arm(d.due_);
  }

 private:
  void Arm(std::chrono::steady_clock::time_point when) {
    armed_ = true;
    armed_at_ = when;
    const unsigned generation = ++generation_;
    timer_.expires_at(when);  // a wait set for a later time ends, aborted
    timer_.async_wait([this, generation](const boost::system::error_code& ec) {
      // The wait was not counted as the context's work (see below): it is while it completes.
      ioc_.get_executor().on_work_started();
      if (ec || generation != generation_) return;  // shut down, or re-armed earlier
      armed_ = false;
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto it = pending_.begin(); it != pending_.end();) {
        StallDeadline& d = *it;
        if (d.due_ > now) {
          if (!next || d.due_ < *next) next = d.due_;
          ++it;
          continue;
        }
        it = pending_.erase(it);
        d.struck_ = true;
        boost::system::error_code ignored;
        d.socket_.cancel(ignored);
      }
      if (next) Arm(*next);
    });
    // A context whose exchanges have all ended has nothing left to do, whatever this timer waits
    // for: its run() returns as it did when each step had a timer of its own, cancelled at its end.
    ioc_.get_executor().on_work_finished();
  }

  void shutdown() override { timer_.cancel(); }

  asio::io_context& ioc_;
  boost::intrusive::list<
      StallDeadline,
      boost::intrusive::member_hook<StallDeadline, StallDeadline::Hook, &StallDeadline::hook_>,
      boost::intrusive::constant_time_size<false>>
      pending_;
  asio::steady_timer timer_;
  bool armed_ = false;
  std::chrono::steady_clock::time_point armed_at_;
  unsigned generation_ = 0;
};

StallDeadlines& StallDeadlinesOf(asio::execution_context& ctx) {
  return asio::use_service<StallDeadlines>(ctx);
}

StallDeadline::StallDeadline(StallDeadlines& deadlines, Socket& socket,
                             std::chrono::steady_clock::duration limit)
    : socket_(socket), due_(std::chrono::steady_clock::now() + limit) {
  deadlines.Add(*this);
}

}  // namespace md::storage
